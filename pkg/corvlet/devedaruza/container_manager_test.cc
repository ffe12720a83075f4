/*
 * Tests the engine memory limit and the container manager's passes against a host faked with files
 * in a temporary directory. Host builds the proc tree, the pid files and the cgroup directories,
 * and replaces the score call with a recorder, so a test runs DoWork and reads back which pid went
 * into which cgroup.procs and which score it got. The API version of the fake engine decides
 * whether containerd is handled along with the engine. Each test has its own Host, and later
 * passes in a test build on what earlier ones left there.
 */
#include "pkg/corvlet/devedaruza/container_manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "base/file.h"
#include "base/testing/temp_dir.h"
#include "pkg/corvlet/devedaruza/libdocker/fake_client.h"

namespace unicorv::pkg::corvlet::devedaruza {
namespace {

namespace fs = std::filesystem;

TEST(EngineMemoryLimit, SeventyPercentAndNeverBelowTheMinimum) {
  base::testing::TempDir dir;
  // Two GiB is 2097152 * 1024 = 2147483648 bytes; seven tenths of it is 1503238553.6, and the
  // fraction is dropped. 200000 kB gives 143360000 bytes, under the minimum, so the minimum is the
  // answer. A missing file, a missing line and a figure beyond 64 bits fall back to it as well.
  struct Case {
    const char* name;
    std::optional<std::string> meminfo;  // none: no file
    uint64_t want;
  } cases[] = {
      {"two GiB", "MemTotal:        2097152 kB\nMemFree: 1 kB\n", 1503238553},
      {"below the minimum", "MemTotal: 200000 kB\n", kMinEngineMemoryLimit},
      {"no MemTotal line", "MemFree: 2097152 kB\n", kMinEngineMemoryLimit},
      {"a figure out of range", "MemTotal: 99999999999999999999 kB\n", kMinEngineMemoryLimit},
      {"no file", std::nullopt, kMinEngineMemoryLimit},
  };
  for (const auto& c : cases) {
    std::string path = dir.File(std::string(c.name) + ".meminfo");
    if (c.meminfo) std::ofstream(path) << *c.meminfo;
    EXPECT_EQ(EngineMemoryLimit(path), c.want) << c.name;
  }
  EXPECT_EQ(ParseMemoryCapacity("MemTotal: 4 kB").value(), 4096u);
  EXPECT_FALSE(ParseMemoryCapacity("nothing").ok());
}

// A proc tree of the test: init, the engine (pid file), containerd (pid
// file) and a namesake of the engine in another PID namespace.
struct Host {
  base::testing::TempDir dir;
  std::string proc = dir.File("proc");
  std::map<int, int> scores;
  std::shared_ptr<cm::SystemHost> host = std::make_shared<cm::SystemHost>();
  cm::CgroupSubsystems subsystems;

  Host() {
    for (auto [pid, ns] : std::vector<std::pair<int, std::string>>{
             {1, "pid:[1]"}, {10, "pid:[1]"}, {20, "pid:[1]"}, {30, "pid:[2]"}}) {
      std::string d = proc + "/" + std::to_string(pid);
      fs::create_directories(d + "/ns");
      // The link's target does not exist as a file. As with the kernel's own links the text is
      // what counts, and pid 30 differs from pid 1 in it.
      fs::create_symlink(ns, d + "/ns/pid");
      std::ofstream(d + "/cgroup") << "4:cpu,cpuacct:/\n5:memory:/\n";
    }
    std::ofstream(dir.File("engine.pid")) << "10";
    std::ofstream(dir.File("containerd.pid")) << "20";
    host->ProcRoot = proc;
    host->DockerPidFile = dir.File("engine.pid");
    host->ContainerdPidFile = dir.File("containerd.pid");
    // The lambda holds this, so a Host has to stay in place and outlive the managers built from
    // it.
    host->ApplyOOMScoreAdj = [this](int pid, int score) {
      scores[pid] = score;
      return base::OkStatus();
    };
    // A lookup by name yields just the namesake in the other namespace; pids 10 and 20 have to
    // come from the pid files.
    host->PidOf = [](const std::string&) { return base::Result<std::vector<int>>(std::vector<int>{30}); };
    for (const char* c : {"cpu", "memory"}) subsystems.MountPoints[c] = dir.File(std::string("cgroup/") + c);
  }
  ContainerManagerOptions Options(std::string cgroup) {
    ContainerManagerOptions o;
    o.cgroups_name = std::move(cgroup);
    o.host = host;
    o.subsystems = subsystems;
    o.meminfo = dir.File("meminfo");
    o.period = std::chrono::hours(1);
    return o;
  }
  // What the kernel makes with a cgroup's directory.
  void MakeCgroup(const std::string& cgroup) {
    // Mount path and cgroup name are joined as they are, so the name needs its leading slash.
    for (const auto& [_, mount] : subsystems.MountPoints) {
      fs::create_directories(mount + cgroup);
      std::ofstream(mount + cgroup + "/cgroup.procs");
    }
  }
  std::string Procs(const std::string& controller, const std::string& cgroup) {
    return base::ReadFile(subsystems.MountPoints[controller] + cgroup + "/cgroup.procs").value_or("");
  }
};

TEST(ContainerManager, MovesTheEngineIntoTheRuntimeCgroupWithItsScore) {
  Host h;
  std::ofstream(h.dir.File("meminfo")) << "MemTotal: 2097152 kB\n";
  auto engine = std::make_shared<libdocker::FakeDockerClient>();
  engine->WithVersion("1.12", "1.22");
  h.MakeCgroup("/engine");
  ContainerManager m(engine, h.Options("/engine"));
  ASSERT_TRUE(m.Cgroup().has_value());
  EXPECT_EQ(m.Cgroup()->name, "/engine");
  EXPECT_EQ(m.Cgroup()->memory_limit, 1503238553u);
  EXPECT_EQ(m.Cgroup()->parent, "/");
  EXPECT_TRUE(m.Cgroup()->allow_all_devices);
  EXPECT_EQ(m.Cgroup()->memory_swap, -1);

  ASSERT_TRUE(m.DoWork().ok());  // API 1.22: the engine only
  EXPECT_EQ(h.Procs("cpu", "/engine"), "10");
  EXPECT_EQ(h.Procs("memory", "/engine"), "10");
  EXPECT_EQ(h.scores[10], -999);
  EXPECT_FALSE(h.scores.contains(20));

  engine->WithVersion("1.13", "1.24");  // from 1.23 on containerd too
  ASSERT_TRUE(m.DoWork().ok());
  // A plain file keeps just the last write, unlike the kernel's cgroup.procs, so 20 here means
  // containerd was written last.
  EXPECT_EQ(h.Procs("cpu", "/engine"), "20");
  EXPECT_EQ(h.scores[20], -999);
  EXPECT_FALSE(h.scores.contains(30));
}

TEST(ContainerManager, WithoutACgroupOnlyTheScoreAndFailuresChangeNothing) {
  Host h;
  auto engine = std::make_shared<libdocker::FakeDockerClient>();
  engine->WithVersion("1.13", "1.24");
  auto o = h.Options("");
  o.oom_score_adj_floor = -500;  // what the host allows
  ContainerManager m(engine, o);
  ASSERT_TRUE(m.DoWork().ok());
  EXPECT_FALSE(m.Cgroup().has_value());
  EXPECT_FALSE(fs::exists(h.dir.File("cgroup")));
  EXPECT_EQ(h.scores[10], -500);
  EXPECT_EQ(h.scores[20], -500);

  // Cleared so that the last check sees the failed passes alone: without a usable version no pid
  // is scored, the engine included.
  h.scores.clear();
  engine->InjectError("version", base::Unavailable("down"));
  EXPECT_FALSE(m.DoWork().ok());
  engine->ClearErrors();
  engine->WithVersion("1.13", "not-a-version");
  EXPECT_FALSE(m.DoWork().ok());
  EXPECT_TRUE(h.scores.empty());
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::devedaruza
