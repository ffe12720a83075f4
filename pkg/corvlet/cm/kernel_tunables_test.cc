/*
 * Runs the tunable check on a temporary directory laid out like /proc/sys, so the host's own
 * settings are not touched. The fixture fills it with the expected values, and the test then
 * changes or removes single files and looks at both the returned status and the file contents.
 */
#include "pkg/corvlet/cm/kernel_tunables.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "base/file.h"
#include "base/testing/temp_dir.h"

namespace unicorv::pkg::corvlet::cm {
namespace {

namespace fs = std::filesystem;

class TunablesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& t : ExpectedKernelTunables()) Put(t.path, std::to_string(t.expected));
  }
  void Put(const std::string& path, const std::string& v) {
    // Some paths are nested, such as kernel/keys/root_maxkeys, and opening a file for writing does
    // not create its directories.
    fs::create_directories(fs::path(root_ + "/" + path).parent_path());
    std::ofstream(root_ + "/" + path) << v << "\n";
  }
  std::string Get(const std::string& path) { return *base::ReadFile(root_ + "/" + path); }
  base::testing::TempDir tmp_{"corvlet-sysctl"};
  // Initialised from tmp_, so it must stay declared after it.
  std::string root_ = tmp_.path();
};

TEST_F(TunablesTest, WarnByDefaultModifyOnlyWhenAsked) {
  EXPECT_TRUE(SetupKernelTunables(TunableBehaviour::kError, root_).ok());
  // Read as the node's tunable reader reads them: blanks around, a sign.
  Put("vm/overcommit_memory", " +1");
  EXPECT_TRUE(SetupKernelTunables(TunableBehaviour::kError, root_).ok());
  // Two settings differ from here on, which lets the error case below check that both appear in
  // one message.
  Put("vm/overcommit_memory", "0");
  Put("kernel/panic", "0");
  EXPECT_EQ(KernelTunablesBehaviour(false, false), TunableBehaviour::kWarn);
  EXPECT_TRUE(SetupKernelTunables(KernelTunablesBehaviour(false, false), root_).ok());
  EXPECT_EQ(Get("vm/overcommit_memory"), "0\n") << "warn never writes";

  auto err = SetupKernelTunables(KernelTunablesBehaviour(true, true), root_);
  EXPECT_FALSE(err.ok());
  EXPECT_NE(err.message().find("Invalid kernel flag: vm/overcommit_memory, expected value: 1, actual value: 0"),
            std::string::npos);
  EXPECT_NE(err.message().find("kernel/panic, expected value: 10"), std::string::npos);
  EXPECT_EQ(Get("kernel/panic"), "0\n");

  EXPECT_TRUE(SetupKernelTunables(KernelTunablesBehaviour(false, true), root_).ok());
  // Put ends its values with a newline, so the missing newline shows that the file was rewritten
  // by the setup itself.
  EXPECT_EQ(Get("vm/overcommit_memory"), "1");
  EXPECT_EQ(Get("kernel/panic"), "10");

  fs::remove(root_ + "/kernel/panic_on_oops");
  EXPECT_FALSE(SetupKernelTunables(TunableBehaviour::kWarn, root_).ok()) << "an unreadable tunable fails";
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::cm
