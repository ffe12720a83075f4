#include "pkg/util/oom/oom.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/testing/temp_dir.h"

namespace unicorv::pkg::util::oom {
namespace {

namespace fs = std::filesystem;

class OOMTest : public ::testing::Test {
 protected:
  std::string Read(const fs::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  base::testing::TempDir temp_dir_{"oom_test"};
  const fs::path root_ = temp_dir_.path();
  int pauses_ = 0;
  std::function<void()> pause_ = [this] { ++pauses_; };
};

TEST_F(OOMTest, WritesTheScoreOfAProcessOrSelf) {
  fs::create_directories(root_ / "self");
  std::ofstream(root_ / "self" / "oom_score_adj") << "0\n";
  ASSERT_TRUE(ApplyOOMScoreAdjAt(root_, 0, -999, pause_).ok());
  EXPECT_EQ(Read(root_ / "self" / "oom_score_adj"), "-999");
  EXPECT_EQ(ApplyOOMScoreAdjAt(root_, -1, 0, pause_).message(), "invalid PID -1 specified for oom_score_adj");
}

TEST_F(OOMTest, AGoneProcessFailsAtOnceAndNoFileIsCreated) {
  fs::create_directories(root_ / "4242");  // directory there, score file gone
  base::Status s = ApplyOOMScoreAdjAt(root_, 4242, 100, pause_);
  EXPECT_EQ(s.code(), base::Code::kNotFound) << s.message();
  EXPECT_EQ(pauses_, 0) << "one attempt only";
  EXPECT_FALSE(fs::exists(root_ / "4242" / "oom_score_adj"));
}

TEST_F(OOMTest, OtherWriteErrorsAreTriedTwice) {
  fs::create_directories(root_ / "7" / "oom_score_adj");  // a directory: EISDIR
  base::Status s = ApplyOOMScoreAdjAt(root_, 7, 2000, pause_);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(pauses_, 2);
}

TEST_F(OOMTest, ContainerPasses) {
  auto a = NewOOMAdjuster();
  std::vector<int> applied;
  a->ApplyOOMScoreAdj = [&](int pid, int) {
    applied.push_back(pid);
    return pid == 3 ? base::NotFound("gone") : base::OkStatus();
  };
  int lists = 0;
  a->pidLister = [&](const std::string&) -> base::Result<std::vector<int>> {
    ++lists;
    if (lists == 1) return std::vector<int>{};
    return std::vector<int>{1, 2, 3};
  };
  ASSERT_TRUE(a->ApplyOOMScoreAdjContainer("/docker", -999, 5).ok());
  EXPECT_EQ(lists, 2);
  EXPECT_EQ(applied, (std::vector<int>{1, 2, 3})) << "a process that ended is skipped without another pass";

  a->pidLister = [](const std::string&) -> base::Result<std::vector<int>> { return std::vector<int>{}; };
  EXPECT_EQ(a->ApplyOOMScoreAdjContainer("/docker", -999, 3).message(),
            "exceeded maxTries, some processes might not have desired OOM score");
  EXPECT_FALSE(a->ApplyOOMScoreAdjContainer("/docker", -999, 0).ok());
  a->pidLister = [](const std::string&) -> base::Result<std::vector<int>> { return base::NotFound("no cgroup"); };
  EXPECT_EQ(a->ApplyOOMScoreAdjContainer("/docker", -999, 3).code(), base::Code::kNotFound);
}

// A process adjusted in one pass is not written again when a later pass
// lists it; a failed list or a failed write asks for another pass.
TEST_F(OOMTest, ContainerPassesWriteEachProcessOnce) {
  auto a = NewOOMAdjuster();
  std::vector<int> applied;
  int fails_of_2 = 1;
  a->ApplyOOMScoreAdj = [&](int pid, int) {
    applied.push_back(pid);
    if (pid == 2 && fails_of_2-- > 0) return base::PermissionDenied("busy");
    return base::OkStatus();
  };
  int lists = 0;
  a->pidLister = [&](const std::string&) -> base::Result<std::vector<int>> {
    if (++lists == 1) return base::Internal("cgroup file unreadable");
    return std::vector<int>{1, 2};
  };
  ASSERT_TRUE(a->ApplyOOMScoreAdjContainer("/docker", -999, 3).ok());
  EXPECT_EQ(lists, 3) << "a failed list, a failed write, then a pass with nothing left";
  EXPECT_EQ(applied, (std::vector<int>{1, 2, 2})) << "pid 1 is written once";

  applied.clear();
  lists = 1;
  fails_of_2 = 5;
  EXPECT_EQ(a->ApplyOOMScoreAdjContainer("/docker", -999, 2).message(),
            "exceeded maxTries, some processes might not have desired OOM score");
  EXPECT_EQ(applied, (std::vector<int>{1, 2, 2}));
}

TEST_F(OOMTest, GetPidsReadsTheDevicesHierarchy) {
  fs::create_directories(root_ / "devices" / "docker");
  std::ofstream(root_ / "devices" / "docker" / "cgroup.procs") << "11\n12\n";
  std::ofstream(root_ / "mountinfo")
      << "30 25 0:26 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"
      << "31 25 0:27 / " << (root_ / "devices").string() << " rw,nosuid shared:9 - cgroup cgroup rw,devices\n";
  auto pids = GetPids("/docker", root_ / "mountinfo");
  ASSERT_TRUE(pids.ok()) << pids.status().message();
  EXPECT_EQ(*pids, (std::vector<int>{11, 12}));
  EXPECT_EQ(GetPids("/gone", root_ / "mountinfo").status().code(), base::Code::kNotFound);
  // A line that is no pid fails the list: it is not cut short there, nor a
  // process file that cannot be read taken for an empty one.
  std::ofstream(root_ / "devices" / "docker" / "cgroup.procs") << "11\nx\n12\n";
  EXPECT_EQ(GetPids("/docker", root_ / "mountinfo").status().message(),
            "unexpected line in " + (root_ / "devices" / "docker" / "cgroup.procs").string() +
                "; could not convert to pid: x");
  fs::create_directories(root_ / "devices" / "odd" / "cgroup.procs");
  EXPECT_FALSE(GetPids("/odd", root_ / "mountinfo").ok());
}

// Only a gone cgroup ends the adjuster's passes at once: a mount table
// without the hierarchy, or a process file without this process's place in
// it, is another failure, which the passes try again.
TEST_F(OOMTest, OnlyAGoneCgroupEndsThePassesAtOnce) {
  fs::create_directories(root_ / "devices");
  const std::string devices_mount =
      "31 25 0:27 / " + (root_ / "devices").string() + " rw,nosuid shared:9 - cgroup cgroup rw,devices\n";
  struct Case {
    const char* name;
    std::string mountinfo;
    std::string own_cgroup;  // this process's cgroup file
    std::string cgroup;
    int lists;  // the passes made
  } cases[] = {
      {"gone cgroup", devices_mount, "5:devices:/\n", "/gone", 1},
      {"no hierarchy", "30 25 0:26 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n", "5:devices:/\n", "/docker", 3},
      {"no own place", devices_mount, "2:cpu:/\n", "relative", 3},
      {"own place outside the mount",
       "31 25 0:27 /nested " + (root_ / "devices").string() + " rw,nosuid shared:9 - cgroup cgroup rw,devices\n",
       "5:devices:/elsewhere\n", "relative", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(root_ / "mountinfo") << c.mountinfo;
    std::ofstream(root_ / "cgroup") << c.own_cgroup;
    auto a = NewOOMAdjuster();
    int lists = 0;
    a->pidLister = [&](const std::string& cgroup) {
      ++lists;
      return GetPids(cgroup, root_ / "mountinfo", root_ / "cgroup");
    };
    base::Status s = a->ApplyOOMScoreAdjContainer(c.cgroup, -999, 3);
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(lists, c.lists) << s.message();
  }
}

// Names are cleaned, and a relative one is found below the devices cgroup
// this process is in, never above it; a mount showing a hierarchy below its
// root finds absolute names inside what it shows.
TEST_F(OOMTest, GetPidsCleansTheNameAndFindsRelativeOnesBelowTheOwnCgroup) {
  auto procs = [&](const fs::path& dir, const std::string& ids) {
    fs::create_directories(dir);
    std::ofstream(dir / "cgroup.procs") << ids;
  };
  const fs::path devices = root_ / "devices", shown = root_ / "shown";
  procs(devices / "docker", "11\n");
  procs(devices / "docker" / "x", "12\n");
  procs(devices / "own", "21\n");
  procs(devices / "own" / "child", "22\n");
  procs(shown / "docker", "31\n");  // the hierarchy's /nested/docker
  procs(shown / "own", "32\n");
  struct Case {
    std::string mount_root;  // the hierarchy root the mount shows
    fs::path mount;
    std::string own;  // this process's devices cgroup
    std::string name;
    std::vector<int> want;  // empty: NotFound
  } cases[] = {
      {"/", devices, "/own", "/docker", {11}},
      {"/", devices, "/own", "//docker/./x/../x/", {12}},
      {"/", devices, "/own", "/../docker", {11}},
      {"/", devices, "/own", "child", {22}},
      {"/", devices, "/own", "./child/", {22}},
      {"/", devices, "/own", "../../child", {22}},
      {"/", devices, "/own", "", {21}},
      {"/", devices, "/own", "/gone", {}},
      {"/nested", shown, "/nested/own", "/nested/docker", {31}},
      {"/nested", shown, "/nested/own", "", {32}},
      {"/nested", shown, "/nested/own", "/docker", {}},  // not shown by the mount
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mount_root + " " + c.name);
    std::ofstream(root_ / "mountinfo") << "30 25 0:26 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"
                                       << "31 25 0:27 " << c.mount_root << " " << c.mount.string()
                                       << " rw,nosuid shared:9 - cgroup cgroup rw,devices\n";
    std::ofstream(root_ / "cgroup") << "2:cpu:/\n5:devices:" << c.own << "\n";
    auto pids = GetPids(c.name, root_ / "mountinfo", root_ / "cgroup");
    if (c.want.empty()) {
      EXPECT_EQ(pids.status().code(), base::Code::kNotFound) << pids.status().message();
    } else {
      ASSERT_TRUE(pids.ok()) << pids.status().message();
      EXPECT_EQ(*pids, c.want);
    }
  }
}

}  // namespace
}  // namespace unicorv::pkg::util::oom
