/*
 * Checks the collector against cgroup and proc trees written under a temporary directory, so
 * counter values come from the files and not from the host. The sampling tests write counter
 * files, call Sample or Housekeep, step a fake clock, rewrite files where counters should move,
 * and then query what was kept. Rates and sample ages follow from the clock steps, so the expected
 * numbers can be worked out by hand. Parsing, single reads and the file-system lookup are tested
 * as free functions, without a Collector.
 */
#include "pkg/corvlet/statscollector/collector.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <vector>

#include "base/testing/temp_dir.h"

namespace unicorv::pkg::corvlet::statscollector {
namespace {

namespace fs = std::filesystem;

// A cgroupfs tree of the test's own: cpuacct and memory hierarchies.
class Tree {
 public:
  explicit Tree(const std::string& root) : root_(root) {}
  // `name` is appended directly to the hierarchy's directory, so it starts with "/" or is empty
  // for the root cgroup. A second call with the same name overwrites the files, which is how the
  // tests move counters between samples.
  void Cgroup(const std::string& name, uint64_t cpu, uint64_t usage, uint64_t inactive, uint64_t limit = 1000) {
    Write("cpuacct" + name, "cpuacct.usage", std::to_string(cpu) + "\n");
    Write("memory" + name, "memory.usage_in_bytes", std::to_string(usage) + "\n");
    Write("memory" + name, "memory.limit_in_bytes", std::to_string(limit) + "\n");
    Write("memory" + name, "memory.stat",
          "pgfault 11\npgmajfault 2\ntotal_rss 40\ntotal_inactive_file " + std::to_string(inactive) + "\n");
  }
  void Write(const std::string& dir, const std::string& file, const std::string& text) {
    fs::create_directories(root_ + "/" + dir);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file, so a sample taken right after sees the whole text. Opening truncates, so a shorter
    // number leaves no old digits behind.
    std::ofstream(root_ + "/" + dir + "/" + file) << text;
  }

 private:
  std::string root_;
};

// Eight receive columns precede the transmit ones: for eth0 the received bytes are column 1 (5000)
// and the errors column 3 (3), the sent bytes column 9 (7000) and the errors column 11 (4).
constexpr char kNetDev[] =
    "Inter-|   Receive                                                |  Transmit\n"
    " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier "
    "compressed\n"
    "    lo:     100       1    0    0    0     0          0         0      100       1    0    0    0     0       0 "
    "         0\n"
    "  eth0: 5000      40    3    0    0     0          0         0     7000      50    4    0    0     0       0 "
    "         0\n";

TEST(StatsCollector, ParsesNetDev) {
  auto got = ParseNetDev(kNetDev);
  // The two heading lines yield no interface, so eth0 is the second entry, after lo.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].Name, "eth0");
  EXPECT_EQ(got[1].RxBytes, 5000u);
  EXPECT_EQ(got[1].RxErrors, 3u);
  EXPECT_EQ(got[1].TxBytes, 7000u);
  EXPECT_EQ(got[1].TxErrors, 4u);
}

TEST(StatsCollector, ReadsOneCgroup) {
  base::testing::TempDir dir;
  Tree t(dir.path());
  t.Cgroup("/pod/c1", 123, 500, 700);  // more inactive than used: working set 0
  // Interface counters are reached through a process: the pid listed here leads to 4242/net/dev
  // under ProcRoot.
  t.Write("memory/pod/c1", "cgroup.procs", "4242\n");
  t.Write("proc/4242/net", "dev", kNetDev);
  Options o{.CgroupRoot = dir.path(), .ProcRoot = dir.path() + "/proc"};
  auto s = ReadCgroup(o, "/pod/c1", true);
  ASSERT_TRUE(s.Cpu && s.Memory && s.Network);
  EXPECT_EQ(s.Cpu->Usage.Total, 123u);
  EXPECT_EQ(s.Memory->Usage, 500u);
  EXPECT_EQ(s.Memory->WorkingSet, 0u);
  EXPECT_EQ(s.Memory->RSS, 40u);
  EXPECT_EQ(s.Memory->ContainerData.Pgfault, 11u);
  EXPECT_EQ(s.Network->Interfaces.size(), 2u);
  EXPECT_EQ(ReadMemoryLimit(o, "/pod/c1"), 1000u);
  // A cgroup that does not exist gives unset parts, not zeros.
  auto none = ReadCgroup(o, "/absent", true);
  EXPECT_FALSE(none.Cpu || none.Memory || none.Network);
}

TEST(StatsCollector, SamplesRatesLabelsAndQueries) {
  base::testing::TempDir dir;
  Tree t(dir.path());
  t.Cgroup("", 1000, 900, 100);
  t.Cgroup("/pods", 500, 300, 0);
  t.Cgroup("/pods/abc123", 100, 200, 50);
  t.Cgroup("/pods/abc123/inner", 1, 1, 0);
  // Declared before the collector that is given its address, so it outlives the collector.
  base::clock::FakeClock clock;
  Options o{.CgroupRoot = dir.path(), .ProcRoot = dir.path() + "/proc", .Clock = &clock};
  Collector c(o, [] {
    std::map<std::string, ContainerMeta> m;
    // The key equals the last part of the path /pods/abc123, and that cgroup is the one expected
    // to carry these labels, image and size.
    m["abc123"] = {.Id = "abc123", .Aliases = {"cvz_app"}, .Labels = {{"io.corvane.pod.name", "web"}},
                   .Image = "busybox", .CreationTime = metav1::Time::Unix(7, 0), .WritableLayerBytes = 4096};
    return m;
  });
  c.Sample();
  clock.Step(std::chrono::seconds(2));
  // The counter grows by 1,000,000,000 ns over a 2 s step, which gives the 500,000,000 nanocores
  // expected of the second sample.
  t.Cgroup("/pods/abc123", 100 + 1000000000, 200, 50);  // one core for 2 s: half a core per second... of 2 s
  t.Cgroup("/pods", 400, 300, 0);                        // went down: a cgroup made again
  c.Sample();

  auto v2 = c.ContainerInfoV2Of("/", {.Count = 2, .Recursive = true});
  ASSERT_TRUE(v2.ok());
  EXPECT_EQ(v2->size(), 4u);
  const auto& app = v2->at("/pods/abc123");
  ASSERT_EQ(app.Stats.size(), 2u);
  EXPECT_FALSE(app.Stats[0].CpuInstUsage);
  EXPECT_EQ(app.Stats[1].CpuInstUsage, 500000000u);
  EXPECT_EQ(app.Spec.Labels.at("io.corvane.pod.name"), "web");
  EXPECT_EQ(app.Spec.Image, "busybox");
  EXPECT_EQ(app.Spec.CreationTime, metav1::Time::Unix(7, 0));
  EXPECT_EQ(app.Spec.Memory.Limit, 1000u);
  // The runtime's writable-layer size is the sample's base usage.
  EXPECT_TRUE(app.Spec.HasFilesystem);
  ASSERT_TRUE(app.Stats[1].Filesystem);
  EXPECT_EQ(app.Stats[1].Filesystem->BaseUsageBytes, 4096u);
  EXPECT_FALSE(v2->at("/pods").Stats[1].Filesystem);
  // Unsigned 400 - 500 would wrap to a huge rate, so the value has to be absent.
  EXPECT_FALSE(v2->at("/pods").Stats[1].CpuInstUsage);  // no rate across a reset
  // Holds for the root although this test writes no net/dev file.
  EXPECT_TRUE(v2->at("/").Spec.HasNetwork);

  auto one = c.ContainerInfoV2Of("/pods", {.Count = 1, .Recursive = false});
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->size(), 1u);
  EXPECT_EQ(one->at("/pods").Stats.size(), 1u);

  auto info = c.ContainerInfoOf("/pods", {.NumStats = 60});
  ASSERT_TRUE(info.ok());
  ASSERT_EQ(info->Subcontainers.size(), 1u);  // direct children only
  EXPECT_EQ(info->Subcontainers[0].Name, "/pods/abc123");
  // NumStats is an upper bound: 60 asked for, two taken.
  EXPECT_EQ(info->Stats.size(), 2u);

  auto by_id = c.ContainerInfoByID("abc123", {.NumStats = 1});
  ASSERT_TRUE(by_id.ok());
  EXPECT_EQ(by_id->Ref.Name, "/pods/abc123");
  EXPECT_EQ(by_id->Ref.Aliases, std::vector<std::string>{"cvz_app"});
  EXPECT_EQ(by_id->Stats.size(), 1u);

  auto all = c.SubcontainersInfo("/pods", {.NumStats = 1});
  ASSERT_TRUE(all.ok());
  // The named cgroup counts too: /pods, /pods/abc123 and /pods/abc123/inner.
  EXPECT_EQ(all->size(), 3u);

  EXPECT_EQ(c.ContainerInfoOf("/nowhere", {}).status().code(), base::Code::kNotFound);
  EXPECT_EQ(c.ContainerInfoByID("", {}).status().code(), base::Code::kNotFound);
}

TEST(StatsCollector, OldSamplesAgeOut) {
  base::testing::TempDir dir;
  Tree t(dir.path());
  t.Cgroup("", 1, 1, 0);
  base::clock::FakeClock clock;
  Collector c({.CgroupRoot = dir.path(), .MaxAge = std::chrono::minutes(2), .Clock = &clock}, nullptr);
  // Samples fall at 0, 10, ... 190 s. With a maximum age of 120 s those from 70 s on remain, 13 of
  // them, or 12 if the one exactly at the limit goes; the bounds below accept both.
  for (int i = 0; i < 20; ++i) {
    c.Sample();
    clock.Step(std::chrono::seconds(10));
  }
  auto info = c.ContainerInfoOf("/", {.NumStats = -1});
  ASSERT_TRUE(info.ok());
  EXPECT_LE(info->Stats.size(), 13u);
  EXPECT_GE(info->Stats.size(), 12u);
}

// Ticks of 5 s: a cgroup that keeps still is read every 15 s, one that
// changes every 10 s, one that starts changing again at once; without
// dynamic housekeeping both every 10 s.
TEST(StatsCollector, HousekeepingSlowsForCgroupsThatKeepStill) {
  for (bool dynamic : {true, false}) {
    SCOPED_TRACE(dynamic);
    base::testing::TempDir dir;
    Tree t(dir.path());
    t.Cgroup("", 1, 1, 0);
    t.Cgroup("/still", 5, 5, 0);
    t.Cgroup("/busy", 0, 5, 0);
    base::clock::FakeClock clock;
    Collector c({.CgroupRoot = dir.path(), .DynamicHousekeeping = dynamic, .Clock = &clock}, nullptr);
    EXPECT_EQ(c.Tick(), dynamic ? std::chrono::seconds(5) : std::chrono::seconds(10));
    std::map<std::string, std::vector<int>> read;  // the seconds each cgroup was sampled at
    int busy = 0;
    // The files change before Housekeep and the clock moves after it, so the change made at 40 s
    // is there for the read at 40 s.
    for (int second = 0; second <= 60; second += 5) {
      t.Cgroup("/busy", ++busy, 5, 0);
      if (second == 40) t.Cgroup("/still", 6, 5, 0);  // moves once
      // Plays the part of a timer: with a 5 s tick each pass calls Housekeep, with a 10 s tick
      // every second pass does.
      if ((std::chrono::seconds(second) % c.Tick()).count() == 0) c.Housekeep();
      clock.Step(std::chrono::seconds(5));
    }
    for (const char* name : {"/still", "/busy"}) {
      auto info = c.ContainerInfoOf(name, {.NumStats = -1});
      ASSERT_TRUE(info.ok());
      for (const auto& s : info->Stats) {
        // Times are taken relative to the first sample, so the fake clock's starting point does
        // not matter.
        read[name].push_back(static_cast<int>(s.Timestamp.UnixSeconds() - info->Stats[0].Timestamp.UnixSeconds()));
      }
    }
    EXPECT_EQ(read["/busy"], (std::vector<int>{0, 10, 20, 30, 40, 50, 60}));
    // The read at 50 s finds no further change, so the next would be due at 65 s, after the loop
    // has ended.
    if (dynamic) {
      // Still after its first 10 s: every 15 s; moved at 40 s: 10 s again.
      EXPECT_EQ(read["/still"], (std::vector<int>{0, 10, 25, 40, 50}));
    } else {
      EXPECT_EQ(read["/still"], read["/busy"]);
    }
  }
}

TEST(StatsCollector, FileSystemOfAPath) {
  base::testing::TempDir dir;
  auto f = FsInfoOf(dir.path());
  ASSERT_TRUE(f.ok()) << f.status().message();
  EXPECT_GT(f->Capacity, 0u);
  EXPECT_LE(f->Available, f->Capacity);
  EXPECT_FALSE(f->Mountpoint.empty());
  // A path that does not exist is an error, not an empty record.
  EXPECT_FALSE(FsInfoOf(dir.path() + "/absent").ok());
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::statscollector
