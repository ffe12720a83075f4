#include "pkg/corvlet/volumes/plugins.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/testing/temp_dir.h"

namespace unicorv::pkg::corvlet::volumes {
namespace {

// The external drivers come between the built-in ones, at positions 17 and
// on, in the order of their directories' names.
TEST(CorvletVolumePlugins, ExternalDriversAfterFlockerInNameOrder) {
  base::testing::TempDir drivers;
  for (const char* d : {"zeta~store", "acme~nas"}) {
    std::string dir = drivers.path() + "/" + d;
    std::string file = dir + "/" + std::string(d).substr(std::string(d).find('~') + 1);
    std::filesystem::create_directories(dir);
    std::ofstream(file) << "#!/bin/sh\necho '{\"status\":\"Success\",\"capabilities\":{\"attach\":false}}'\n";
    ::chmod(file.c_str(), 0755);
  }
  std::vector<std::string> names;
  for (const auto& p : ProbeVolumePlugins(drivers.path())) names.push_back(p->GetPluginName());
  ASSERT_EQ(names.size(), 28u);
  EXPECT_EQ(names[15], "corvane.internal/flocker");
  EXPECT_EQ(names[16], "flexvolume-acme/nas");
  EXPECT_EQ(names[17], "flexvolume-zeta/store");
  EXPECT_EQ(names[18], "corvane.internal/azure-file");
}

TEST(CorvletVolumePlugins, BuiltInOrder) {
  std::vector<std::string> names;
  // An empty driver directory: no external driver among them.
  base::testing::TempDir drivers;
  for (const auto& p : ProbeVolumePlugins(drivers.path())) names.push_back(p->GetPluginName());
  EXPECT_EQ(names, (std::vector<std::string>{
                       "corvane.internal/aws-ebs", "corvane.internal/empty-dir", "corvane.internal/gce-pd",
                       "corvane.internal/git-repo", "corvane.internal/host-path", "corvane.internal/nfs",
                       "corvane.internal/secret", "corvane.internal/iscsi", "corvane.internal/glusterfs",
                       "corvane.internal/rbd", "corvane.internal/cinder", "corvane.internal/quobyte",
                       "corvane.internal/cephfs", "corvane.internal/downward-api", "corvane.internal/fc",
                       "corvane.internal/flocker", "corvane.internal/azure-file", "corvane.internal/configmap",
                       "corvane.internal/vsphere-volume", "corvane.internal/azure-disk", "corvane.internal/photon-pd", "corvane.internal/projected",
                       "corvane.internal/portworx-volume", "corvane.internal/scaleio",
                       "corvane.internal/local-volume", "corvane.internal/storageos"}));
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::volumes
