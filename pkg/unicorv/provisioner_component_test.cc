#include "pkg/unicorv/provisioner_component.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/testing/held_port.h"
#include "base/testing/temp_dir.h"

namespace unicorv::pkg::unicorv {
namespace {

// Neither a missing client configuration nor an API server that does not
// answer ends the process: the run returns its error to the restart loop.
TEST(StorageProvisionerComponentTest, FailuresReturnToTheRestartLoop) {
  base::testing::TempDir tmp("provisioner-component");
  const std::string& dir = tmp.path();
  std::stop_source stop;
  auto st = RunStorageProvisioner({dir + "/no-such-corvconfig", dir}, stop.get_token());
  EXPECT_FALSE(st.ok());
  EXPECT_FALSE(std::filesystem::exists(dir + "/hostpath-provisioner"));  // nothing made before a client works

  // A configuration that names a server nobody serves: the version question
  // fails, and the run says so.
  base::testing::HeldPort nobody;
  const std::string corvconfig = dir + "/corvconfig";
  std::ofstream(corvconfig) << "apiVersion: v1\nkind: Config\n"
                               "clusters:\n- name: c\n  cluster:\n    server: " << nobody.url() << "\n"
                               "contexts:\n- name: x\n  context:\n    cluster: c\n    user: u\n"
                               "users:\n- name: u\n  user: {}\n"
                               "current-context: x\n";
  st = RunStorageProvisioner({corvconfig, dir}, stop.get_token());
  EXPECT_TRUE(st.message().starts_with("Error getting server version: ")) << st.message();
  EXPECT_FALSE(std::filesystem::exists(dir + "/hostpath-provisioner"));
}

}  // namespace
}  // namespace unicorv::pkg::unicorv
