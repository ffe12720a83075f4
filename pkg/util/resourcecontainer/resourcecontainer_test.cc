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
  std::ofstream(root / "mountinfo") << "30 25 0:26 / " << (root / "cpu").string() << " rw - cgroup cgroup rw,cpu,cpuacct\n"
                                    << "31 25 0:27 / " << (root / "devices").string() << " rw - cgroup cgroup rw,devices\n"
                                    << "32 25 0:28 / /proc rw - proc proc rw\n";
  ASSERT_TRUE(RunInResourceContainerAt("/proxy", 77, root / "mountinfo").ok());
  EXPECT_EQ(Read(root / "cpu" / "proxy" / "cgroup.procs"), "77");
  EXPECT_EQ(Read(root / "devices" / "proxy" / "cgroup.procs"), "77");
  EXPECT_EQ(Read(root / "devices" / "proxy" / "devices.allow"), "a");
  EXPECT_FALSE(fs::exists(root / "cpu" / "proxy" / "devices.allow"));
  std::ofstream(root / "empty");
  EXPECT_EQ(RunInResourceContainerAt("/proxy", 77, root / "empty").code(), base::Code::kNotFound);
}

}  // namespace
}  // namespace unicorv::pkg::util::resourcecontainer
