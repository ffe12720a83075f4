#include "pkg/unicorv/provisioner_component.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace unicorv::pkg::unicorv {
namespace {

// Neither a missing client configuration nor an API server that does not
// answer ends the process: the run returns its error to the restart loop.
TEST(StorageProvisionerComponentTest, FailuresReturnToTheRestartLoop) {
  char tmpl[] = "/tmp/provisioner-component-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  std::stop_source stop;
  auto st = RunStorageProvisioner({dir + "/no-such-corvconfig", dir}, stop.get_token());
  EXPECT_FALSE(st.ok());
  EXPECT_FALSE(std::filesystem::exists(dir + "/hostpath-provisioner"));  // nothing made before a client works
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace unicorv::pkg::unicorv
