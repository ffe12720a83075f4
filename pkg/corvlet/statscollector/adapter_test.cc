#include "pkg/corvlet/statscollector/adapter.h"

#include <gtest/gtest.h>

#include "base/log.h"

#include <fstream>
#include <thread>

#include "base/testing/temp_dir.h"

namespace unicorv::pkg::corvlet::statscollector {
namespace {

using namespace std::chrono_literals;

struct Fixture {
  base::testing::TempDir dir{"stats-adapter"};
  Collector collector{Options{.CgroupRoot = dir.File("cgroup"), .ProcRoot = dir.File("proc")}, {}};
  EventStream events{""};
  std::map<std::string, std::vector<FsInfo>> labelled;
  FsInfo root{.Device = "/dev/sda1", .Mountpoint = "/", .Capacity = 100, .Available = 50};

  std::unique_ptr<Interface> Client(const std::string& runtime) {
    return NewClient({.Runtime = runtime,
                      .RootPath = dir.path(),
                      .FsByLabel = [this](const std::string& label) -> base::Result<std::vector<FsInfo>> {
                        return labelled[label];
                      },
                      .FsOfPath = [this](const std::string&) -> base::Result<FsInfo> { return root; }},
                     &collector, &events);
  }
};

TEST(StatsAdapter, ImageFileSystemByTheRuntimesLabel) {
  Fixture f;
  f.labelled["docker-images"] = {{.Device = "/dev/sdb1", .Capacity = 10, .Labels = {"docker-images"}}};
  f.labelled["rkt-images"] = {{.Device = "/dev/sda1", .Capacity = 20, .Labels = {"rkt-images"}}};
  struct Case {
    std::string runtime;
    std::string device;  // empty: an error
    bool dedicated;
  } cases[] = {{"docker", "/dev/sdb1", true}, {"rkt", "/dev/sda1", false}, {"remote", "", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.runtime);
    auto client = f.Client(c.runtime);
    auto images = client->ImagesFsInfo();
    auto dedicated = client->HasDedicatedImageFs();
    if (c.device.empty()) {
      ASSERT_FALSE(images.ok());
      EXPECT_EQ(images.status().message(), "ImagesFsInfo: unknown runtime: remote");
      ASSERT_FALSE(dedicated.ok());
      EXPECT_EQ(dedicated.status().message(), "ImagesFsInfo: unknown runtime: remote");
      continue;
    }
    ASSERT_TRUE(images.ok()) << images.status().ToString();
    EXPECT_EQ(images->Device, c.device);
    ASSERT_TRUE(dedicated.ok());
    EXPECT_EQ(*dedicated, c.dedicated);
  }
  // Nothing is served without a port: the root directory's file system still answers.
  auto root = f.Client("docker")->RootFsInfo();
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(root->Device, "/dev/sda1");
}

TEST(StatsAdapter, NoneOrSeveralFileSystemsUnderTheLabel) {
  Fixture f;
  auto none = f.Client("docker")->ImagesFsInfo();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.status().message(), "failed to find information for the filesystem labeled \"docker-images\"");
  base::InitLogging();  // to stderr, where the test reads it
  f.labelled["docker-images"] = {{.Device = "/dev/first"},
                                  {.Device = "/dev/se\"c\nond", .Mountpoint = "/mnt/x", .Labels = {"docker-images"}}};
  ::testing::internal::CaptureStderr();
  auto first = f.Client("docker")->ImagesFsInfo();
  std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->Device, "/dev/first");
  EXPECT_NE(log.find("More than one filesystem labeled \"docker-images\""), std::string::npos) << log;
  // The second record in its literal form, its texts escaped: the line
  // stays one line.
  EXPECT_NE(log.find("Device:\"/dev/se\\\"c\\nond\", Mountpoint:\"/mnt/x\", Capacity:0x0, Available:0x0, Usage:0x0, "
                     "Labels:[]string{\"docker-images\"}, Inodes:nil, InodesFree:nil}"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Device:\"/dev/first\", Mountpoint:\"\", Capacity:0x0, Available:0x0, Usage:0x0, Labels:[]string(nil)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Only using the first one"), std::string::npos) << log;
}

// The machine record from files of the test's own; only the memory figure
// is required.
TEST(StatsAdapter, MachineInformationFromItsFiles) {
  base::testing::TempDir d{"machine"};
  auto write = [&](const std::string& name, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(d.File(name)).parent_path());
    std::ofstream(d.File(name)) << text;
  };
  write("etc/machine-id", "0123456789abcdef\n");
  write("dmi/product_uuid", "4C4C4544-0042\n");
  write("proc/sys/kernel/random/boot_id", "b007-1d\n");
  write("proc/meminfo", "MemTotal:        2048 kB\nMemFree:  1 kB\n");
  write("proc/cpuinfo", "processor\t: 0\nmodel name\t: x\n\nprocessor\t: 1\n\nprocessor\t: 2\n");
  Collector c(Options{.ProcRoot = d.File("proc"),
                      .MachineIDFile = d.File("etc/machine-id"),
                      .SystemUUIDFile = d.File("dmi/product_uuid")},
              {});
  auto m = NewClient({.Runtime = "docker"}, &c, nullptr)->MachineInfo();
  ASSERT_TRUE(m.ok()) << m.status().ToString();
  EXPECT_EQ(*m, (MachineInfo{.NumCores = 3, .MemoryCapacity = 2048 * 1024, .MachineID = "0123456789abcdef",
                             .SystemUUID = "4C4C4544-0042", .BootID = "b007-1d"}));
  std::filesystem::remove(d.File("proc/meminfo"));
  EXPECT_FALSE(c.Machine().ok()) << "no memory figure";
}

// The node's osImage is the host's release name, not a constant.
TEST(StatsAdapter, OSVersionIsTheReleaseFilesPrettyName) {
  base::testing::TempDir d{"osrelease"};
  struct Case {
    const char* file;  // nullptr: no file
    const char* want;
  } cases[] = {
      {"PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n", "Debian GNU/Linux 12 (bookworm)"},
      {"ID=alpine\nPRETTY_NAME='Alpine Linux v3.19'\n", "Alpine Linux v3.19"},
      {"PRETTY_NAME=Plain\n", "Plain"},
      {"ID=debian\n", "Linux"},
      {nullptr, "Linux"},
  };
  for (const auto& tc : cases) {
    std::string path = d.File("os-release");
    std::filesystem::remove(path);
    if (tc.file) std::ofstream(path) << tc.file;
    Collector c(Options{.ProcRoot = d.File("proc"), .OSReleaseFile = path}, {});
    auto v = NewClient({.Runtime = "docker"}, &c, nullptr)->VersionInfo();
    ASSERT_TRUE(v.ok()) << v.status().ToString();
    EXPECT_EQ(v->ContainerOsVersion, tc.want) << (tc.file ? tc.file : "(none)");
  }
}

TEST(StatsEvents, SystemOOMRecords) {
  const base::clock::Time now = std::chrono::system_clock::from_time_t(1'800'000'000);
  const std::chrono::microseconds boot(100'000'000);  // 100 s since boot
  struct Case {
    const char* record;
    std::optional<base::clock::Time> want;
  } cases[] = {
      {"3,512,95000000,-;Out of memory: Killed process 42 (x) total-vm:1kB", now - 5s},
      {"3,512,95000000,-,caller=T1;Out of memory: Kill process 42 (x) score 900 or sacrifice child", now - 5s},
      {"3,513,95000000,-;Memory cgroup out of memory: Killed process 7 (y)", std::nullopt},
      {"6,514,95000000,-;total_active_anon 8192", std::nullopt},
      {" SUBSYSTEM=memory", std::nullopt},  // a record's continuation line
      {"3,515,notanumber,-;Out of memory: Killed process 1 (z)", now},
      {"3,516,200000000,-;Out of memory: Killed process 1 (z)", now},  // ahead of our clock
  };
  for (const auto& c : cases) EXPECT_EQ(SystemOOMTime(c.record, now, boot), c.want) << c.record;
}

// Each watcher gets the events of its types and container (below it only
// when asked); the stream's end closes every channel.
TEST(StatsEvents, WatchersGetWhatTheyAskedFor) {
  auto stream = std::make_unique<EventStream>("");
  auto watch = [&](EventRequest r) {
    auto ch = stream->Watch(r);
    EXPECT_TRUE(ch.ok() || r.EventType.contains(kEventOom));
    return ch.ok() ? *ch : nullptr;
  };
  EXPECT_FALSE(stream->Watch({.EventType = {{kEventOom, true}}}).ok()) << "no kernel log to follow";
  auto root_only = watch({.EventType = {{"oomKill", true}}, .ContainerName = "/"});
  auto below = watch({.EventType = {{"oomKill", true}}, .ContainerName = "/pods", .IncludeSubcontainers = true});
  auto other = watch({.EventType = {{"containerCreation", true}}, .ContainerName = "/"});
  ASSERT_TRUE(root_only && below && other);
  for (const char* name : {"/", "/pods/a", "/podsx", "/pods"}) {
    stream->Publish({.ContainerName = name, .EventType = "oomKill"});
  }
  stream.reset();
  auto drain = [](EventChannel& ch) {
    std::vector<std::string> out;
    while (auto e = ch.Pop()) out.push_back(e->ContainerName);
    return out;
  };
  EXPECT_EQ(drain(*root_only), (std::vector<std::string>{"/"}));
  EXPECT_EQ(drain(*below), (std::vector<std::string>{"/pods/a", "/pods"}));
  EXPECT_EQ(drain(*other), (std::vector<std::string>{}));
}

// Waits until the clock has `n` waiters; false when that did not happen
// within a generous bound (the follower never waits on it).
bool WaitersWithin(base::clock::FakeClock& clock, size_t n) {
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (clock.Waiters() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

// A kernel log that ends (/dev/null reads nothing and polls ready at once):
// each read at its end is followed by a wait on the clock, so with time
// standing still the follower reads no more until the clock moves.
TEST(StatsEvents, TheEndOfTheKernelLogIsWaitedOnNotPolled) {
  base::clock::FakeClock clock;
  auto stream = std::make_unique<EventStream>("/dev/null", clock);
  auto ch = stream->Watch({.EventType = {{kEventOom, true}}});
  ASSERT_TRUE(ch.ok()) << ch.status().ToString();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(WaitersWithin(clock, 1)) << "the follower read on without waiting, pass " << i;
    EXPECT_EQ(clock.Waiters(), 1u);
    clock.Step(200ms);
  }
  ASSERT_TRUE(WaitersWithin(clock, 1));
  // The stop ends the wait, and the channel with it.
  stream.reset();
  EXPECT_FALSE((*ch)->Pop());
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::statscollector
