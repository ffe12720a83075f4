/*
 * The tests point RunInResourceContainerAt at a hand-written mountinfo table whose "hierarchies"
 * are plain directories in a temporary tree. What would be kernel control files are then ordinary
 * files, and the tests read back the exact text written to them.
 */
#include "pkg/util/resourcecontainer/resourcecontainer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/testing/temp_dir.h"

namespace unicorv::pkg::util::resourcecontainer {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ResourceContainerTest, CreatesTheCgroupInEveryHierarchyAndMovesTheProcess) {
  base::testing::TempDir temp_dir("rc_test");
  const fs::path root = temp_dir.path();
  fs::create_directories(root / "cpu");
  fs::create_directories(root / "devices");
  // Two cgroup v1 hierarchies, of which only the second has the devices controller, and a proc
  // line that must be skipped.
  std::ofstream(root / "mountinfo") << "30 25 0:26 / " << (root / "cpu").string() << " rw - cgroup cgroup rw,cpu,cpuacct\n"
                                    << "31 25 0:27 / " << (root / "devices").string() << " rw - cgroup cgroup rw,devices\n"
                                    << "32 25 0:28 / /proc rw - proc proc rw\n";
  ASSERT_TRUE(RunInResourceContainerAt("/proxy", 77, root / "mountinfo").ok());
  EXPECT_EQ(Read(root / "cpu" / "proxy" / "cgroup.procs"), "77");
  EXPECT_EQ(Read(root / "devices" / "proxy" / "cgroup.procs"), "77");
  EXPECT_EQ(Read(root / "devices" / "proxy" / "devices.allow"), "a");
  // Only the hierarchy with the devices controller gets this file.
  EXPECT_FALSE(fs::exists(root / "cpu" / "proxy" / "devices.allow"));
  // An empty table opens and reads well but lists no hierarchy, which is an error of its own and
  // not a silent success.
  std::ofstream(root / "empty");
  EXPECT_EQ(RunInResourceContainerAt("/proxy", 77, root / "empty").code(), base::Code::kNotFound);
}

// A name is a cgroup below the hierarchy's root however it is spelled: it
// never reaches a directory outside the mount.
TEST(ResourceContainerTest, TheNameStaysInsideTheHierarchy) {
  base::testing::TempDir temp_dir("rc_test");
  const fs::path root = temp_dir.path();
  const fs::path mount = root / "sys" / "cpu";
  fs::create_directories(mount);
  std::ofstream(root / "mountinfo") << "30 25 0:26 / " << mount.string() << " rw - cgroup cgroup rw,cpu\n";
  const std::string outside = (root / "outside").string();
  // The wanted directories must differ from case to case: writes append, so two cases sharing one
  // would read back "7777".
  struct Case {
    std::string name;
    fs::path want;
  } cases[] = {
      {"proxy", mount / "proxy"},
      {"/a/b/", mount / "a" / "b"},
      {"/c/./d", mount / "c" / "d"},
      {"/" + outside, mount / outside.substr(1)},
      {"/../../outside", mount / "outside"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(RunInResourceContainerAt(c.name, 77, root / "mountinfo").ok()) << c.name;
    EXPECT_EQ(Read(c.want / "cgroup.procs"), "77") << c.name;
  }
  // From root/sys/cpu, "../../outside" would climb to root/outside, and a single surviving ".."
  // would end in root/sys/outside; both places must stay empty.
  EXPECT_FALSE(fs::exists(root / "outside")) << "a doubled slash or \"..\" left the mount";
  EXPECT_FALSE(fs::exists(root / "sys" / "outside"));
}

}  // namespace
}  // namespace unicorv::pkg::util::resourcecontainer
