/*
 * Checks the names and the order of the three plug-in lists, and that the node's list registers
 * with a fake host. A temporary directory with one small driver script stands in for the
 * flexvolume drivers.
 */
#include "pkg/volume/netvolumes/netvolumes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/testing/temp_dir.h"
#include "pkg/volume/testing/fake_host.h"

namespace unicorv::pkg::volume::netvolumes {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Keeps the order of the list, which the ElementsAre checks below depend on.
std::vector<std::string> Names(const std::vector<std::shared_ptr<VolumePlugin>>& plugins) {
  std::vector<std::string> out;
  for (const auto& p : plugins) out.push_back(p->GetPluginName());
  return out;
}

// Every plug-in of the lists registers: names are qualified names and
// Init succeeds on a node-like host.
TEST(NetworkVolumeListsTest, TheComponentsListsRegister) {
  base::testing::TempDir temp_dir("netvolumes_test");
  const std::string& root = temp_dir.path();
  // The directory name joins vendor and driver with "~", and the executable inside bears the
  // driver's name: "acme~nas/nas" is listed as "flexvolume-acme/nas".
  fs::create_directories(root + "/exec/acme~nas");
  // The script ignores its arguments and reports success to whatever call it gets.
  std::ofstream(root + "/exec/acme~nas/nas") << "#!/bin/sh\necho '{\"status\":\"Success\"}'\n";
  // A file made by ofstream is not executable, and the driver has to be run.
  chmod((root + "/exec/acme~nas/nas").c_str(), 0755);

  auto node = ProbeNetworkVolumePlugins(root + "/exec");
  EXPECT_THAT(Names(node), ElementsAre("corvane.internal/nfs", "corvane.internal/glusterfs", "corvane.internal/quobyte",
                                       "corvane.internal/cephfs", "corvane.internal/flocker",
                                       "corvane.internal/portworx-volume", "flexvolume-acme/nas"));
  // Registration needs no mounter, so the host gets none.
  testing::FakeVolumeHost host(root, nullptr);
  EXPECT_TRUE(host.InitPlugins(node).ok());
  // An empty configuration will do, as no recycler pod is made here.
  EXPECT_THAT(Names(ProbeControllerNetworkVolumePlugins({})),
              ElementsAre("corvane.internal/nfs", "corvane.internal/glusterfs", "corvane.internal/quobyte",
                          "corvane.internal/flocker", "corvane.internal/portworx-volume"));
  EXPECT_THAT(Names(ProbeAttachableNetworkVolumePlugins(root + "/exec")), ElementsAre("flexvolume-acme/nas"));
}

}  // namespace
}  // namespace unicorv::pkg::volume::netvolumes
