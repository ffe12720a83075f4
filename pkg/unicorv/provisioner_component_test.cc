#include "pkg/unicorv/provisioner_component.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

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
}

}  // namespace
}  // namespace unicorv::pkg::unicorv
