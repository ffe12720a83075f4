/*
 * Builds a small fake /proc tree, runs PidOfAt on it, then looks for the test's own process
 * through PidOf.
 */
#include "pkg/util/procfs/procfs.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/testing/temp_dir.h"

namespace unicorv::pkg::util::procfs {
namespace {

namespace fs = std::filesystem;

TEST(PidOfTest, MatchesTheProgramNameLiterally) {
  base::testing::TempDir dir("procfs-test");
  fs::path root = dir.path();
  auto proc = [&](const std::string& dir, const std::string& cmdline) {
    fs::create_directories(root / dir);
    std::ofstream(root / dir / "cmdline", std::ios::binary) << cmdline;
  };
  // The lengths are given explicitly because the arguments are separated by NUL bytes, at which a
  // string built from a plain literal would end.
  proc("100", std::string("/usr/bin/dockerd\0-H\0fd://", 25));
  proc("20", std::string("dockerd\0", 8));
  proc("30", std::string("dockerd-shim\0", 13));
  // No first argument, so no name can match; kernel threads look like this.
  proc("40", "");
  proc("50", std::string("a.b\0", 4));
  proc("60", std::string("axb\0", 4));
  // The colon ends the compared field, leaving "/bin/foo".
  proc("70", std::string("/bin/foo:bar\0", 13));
  proc("net", std::string("dockerd\0", 8));  // not a process directory
  // A cmdline whose read fails (a process that ended, ESRCH; here EISDIR)
  // is passed over, not thrown from.
  fs::create_directories(root / "80" / "cmdline");
  std::ofstream(root / "cmdline") << "dockerd";

  EXPECT_EQ(*PidOfAt("dockerd", root), (std::vector<int>{100, 20})) << "lexical order of the names";
  EXPECT_EQ(*PidOfAt("a.b", root), (std::vector<int>{50})) << "a dot is no wildcard";
  EXPECT_EQ(*PidOfAt("foo", root), (std::vector<int>{70}));
  EXPECT_TRUE(PidOfAt("(", root)->empty()) << "pattern characters never fail";
  EXPECT_EQ(PidOfAt("", root).status().message(), "name should not be empty");

  // The real /proc is searched, so the test binary has to carry this name.
  auto self = PidOf("unicorv_pkg_util_procfs_test");
  ASSERT_TRUE(self.ok());
  EXPECT_NE(std::find(self->begin(), self->end(), ::getpid()), self->end());
}

}  // namespace
}  // namespace unicorv::pkg::util::procfs
