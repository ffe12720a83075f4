#include "machinery/util/runtime/testing/panic_recorder.h"
#include "pkg/corvlet/cm/cgroup_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <thread>

#include "base/file.h"
#include "base/mutex.h"
#include "base/strings/quote.h"
#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "machinery/api/resource/quantity.h"
#include "machinery/util/runtime/runtime.h"
#include "pkg/corvlet/cm/pod_container_manager.h"
#include "pkg/corvlet/metrics/metrics.h"

namespace unicorv::pkg::corvlet::cm {
namespace {

namespace fs = std::filesystem;

std::string Read(const std::string& p) {
  auto r = base::ReadFile(p);
  std::string s = r.ok() ? *r : "";
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

TEST(CorvletCgroupNames, Systemd) {
  struct Case {
    std::string name, slice, expanded;
  } cases[] = {
      {"", "-.slice", "/"},
      {"/", "-.slice", "/"},
      {"/corvpods", "corvpods.slice", "corvpods.slice/"},
      {"/corvpods/burstable/podab-cd", "corvpods-burstable-podab_cd.slice",
       "corvpods.slice/corvpods-burstable.slice/corvpods-burstable-podab_cd.slice/"},
      {"/system.slice/corvpods.slice", "system-corvpods.slice", "system.slice/system-corvpods.slice/"},
      {"/foo.slice/foo-bar.slice", "foo-bar.slice", "foo.slice/foo-bar.slice/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ConvertCgroupNameToSystemd(c.name, false), c.slice) << c.name;
    EXPECT_EQ(ConvertCgroupNameToSystemd(c.name, true), c.expanded) << c.name;
  }
  CgroupManager systemd({}, "systemd");
  EXPECT_EQ(systemd.CgroupNameOf("corvpods.slice/corvpods-burstable.slice"), "corvpods/burstable");
  EXPECT_EQ(systemd.CgroupNameOf("corvpods.slice/corvpods-pod12_34.slice"), "corvpods/pod12-34");
  EXPECT_EQ(systemd.Create({.Name = "/x"}).message(), "systemd cgroup manager not available");
  CgroupManager fs({}, "cgroupfs");
  EXPECT_EQ(fs.Name("/corvpods/pod1"), "/corvpods/pod1");
  EXPECT_EQ(fs.CgroupNameOf("/corvpods/pod1"), "/corvpods/pod1");
}

class FakeHierarchy : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* c : {"memory", "cpu", "blkio"}) {
      fs::create_directories(dir_ + "/" + c);
      subsystems_.MountPoints[c] = dir_ + "/" + c;
    }
  }
  void Touch(const std::string& p) { std::ofstream(p) << ""; }
  base::testing::TempDir tmp_{"corvlet-cgroup"};
  std::string dir_ = tmp_.path();
  CgroupSubsystems subsystems_;
};

TEST_F(FakeHierarchy, UpdateWritesOnlyNonZeroAndFailedWritesFailCreate) {
  CgroupManager m(subsystems_, "cgroupfs");
  fs::create_directories(dir_ + "/memory/g");
  fs::create_directories(dir_ + "/cpu/g");
  EXPECT_TRUE(m.Exists("/g")) << "blkio is not looked at";
  for (const char* f : {"cpu/g/cpu.shares", "cpu/g/cpu.cfs_quota_us", "cpu/g/cpu.cfs_period_us", "memory/g/memory.limit_in_bytes"})
    Touch(dir_ + "/" + f);
  ASSERT_TRUE(m.Update({.Name = "/g", .ResourceParameters = ResourceConfig{.Memory = 1 << 20, .CpuShares = 512, .CpuQuota = 0}}).ok());
  EXPECT_EQ(Read(dir_ + "/memory/g/memory.limit_in_bytes"), "1048576");
  EXPECT_EQ(Read(dir_ + "/cpu/g/cpu.shares"), "512");
  EXPECT_EQ(Read(dir_ + "/cpu/g/cpu.cfs_quota_us"), "");
  ASSERT_TRUE(m.ReduceCPULimits("/g").ok());
  EXPECT_EQ(Read(dir_ + "/cpu/g/cpu.shares"), "2");
  EXPECT_EQ(Read(dir_ + "/memory/g/memory.limit_in_bytes"), "1048576");

  // A plain directory has no limit files: the write fails, and so does Create.
  base::Status s = m.Create({.Name = "/new", .ResourceParameters = ResourceConfig{.Memory = 4096}});
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.message().find("failed to set supported cgroup subsystems for cgroup /new"), std::string::npos);
  EXPECT_TRUE(m.Create({.Name = "/nolimits"}).ok());
  EXPECT_TRUE(fs::is_directory(dir_ + "/blkio/nolimits"));

  CgroupSubsystems no_cpu = subsystems_;
  no_cpu.MountPoints.erase("cpu");
  EXPECT_NE(CgroupManager(no_cpu, "cgroupfs").Update({.Name = "/g"}).message().find(
                "Failed to find subsystem mount for subsystem: cpu"),
            std::string::npos);
}

// Every create, update and destroy is timed under its operation, on the
// ways out that fail too; a create and a CPU reduction also time the update
// they go through.
TEST_F(FakeHierarchy, OperationsAreTimedByKind) {
  CgroupManager m(subsystems_, "cgroupfs");
  auto count = [](const char* op) {
    return metrics::Get().CgroupManagerLatency->WithLabelValues({op})->Snapshot().count;
  };
  const uint64_t creates = count("create"), updates = count("update"), destroys = count("destroy");
  ASSERT_TRUE(m.Create({.Name = "/timed"}).ok());
  EXPECT_FALSE(m.Create({.Name = "/timed-limits", .ResourceParameters = ResourceConfig{.Memory = 4096}}).ok());
  (void)m.ReduceCPULimits("/timed");  // fails: a plain directory has no cpu.shares
  ASSERT_TRUE(m.Destroy({.Name = "/timed"}).ok());
  EXPECT_EQ(count("create") - creates, 2u);
  EXPECT_EQ(count("update") - updates, 3u);
  EXPECT_EQ(count("destroy") - destroys, 1u);
}

// A hierarchy whose directory cannot go fails the removal, and the other
// hierarchies' directories go all the same.
TEST_F(FakeHierarchy, DestroyTriesEveryHierarchy) {
  CgroupManager m(subsystems_, "cgroupfs");
  ASSERT_TRUE(m.Create({.Name = "/d"}).ok());
  Touch(dir_ + "/blkio/d/stray");  // a plain file: rmdir refuses the directory
  base::Status s = m.Destroy({.Name = "/d"});
  EXPECT_TRUE(s.message().starts_with("Unable to destroy cgroup paths for cgroup /d : ")) << s.message();
  EXPECT_TRUE(fs::exists(dir_ + "/blkio/d"));
  EXPECT_FALSE(fs::exists(dir_ + "/cpu/d"));
  EXPECT_FALSE(fs::exists(dir_ + "/memory/d"));
}

TEST_F(FakeHierarchy, PidsAndProcs) {
  CgroupManager m(subsystems_, "cgroupfs");
  EXPECT_TRUE(m.Pids("/nowhere").empty());
  fs::create_directories(dir_ + "/memory/p/child");
  fs::create_directories(dir_ + "/cpu/p");
  std::ofstream(dir_ + "/memory/p/cgroup.procs") << "30\n10\n";
  std::ofstream(dir_ + "/memory/p/child/cgroup.procs") << "20\n10\n";
  std::ofstream(dir_ + "/cpu/p/cgroup.procs") << "10\n\n";
  EXPECT_EQ(m.Pids("/p"), (std::vector<int>{10, 20, 30}));
  EXPECT_TRUE(GetCgroupProcs(dir_ + "/blkio")->empty());
  std::ofstream(dir_ + "/blkio/cgroup.procs") << "+1\n2\n";  // a decimal with its sign
  EXPECT_EQ(*GetCgroupProcs(dir_ + "/blkio"), (std::vector<int>{1, 2}));
  for (const char* bad : {"1\nx\n", " 1\n", "1 \n", "+-1\n", "4294967297\n"}) {
    std::ofstream(dir_ + "/blkio/cgroup.procs") << bad;
    EXPECT_FALSE(GetCgroupProcs(dir_ + "/blkio").ok()) << bad;
  }
  // A child whose process list cannot be read is skipped with its subtree;
  // its siblings still count.
  fs::create_directories(dir_ + "/memory/p/bad/cgroup.procs");
  fs::create_directories(dir_ + "/memory/p/bad/below");
  std::ofstream(dir_ + "/memory/p/bad/below/cgroup.procs") << "99\n";
  EXPECT_EQ(m.Pids("/p"), (std::vector<int>{10, 20, 30}));
}

// The skipped directory is named with escapes, so a cgroup name holding a
// quote or a control byte reads back as the path it is.
TEST_F(FakeHierarchy, PidsLogsASkippedDirectoryQuoted) {
  CgroupManager m(subsystems_, "cgroupfs");
  fs::create_directories(dir_ + "/memory/q");
  std::ofstream(dir_ + "/memory/q/cgroup.procs") << "7\n";
  const std::string bad = dir_ + "/memory/q/a\"b\tc";
  fs::create_directories(bad + "/cgroup.procs");  // a directory: unreadable as a list
  const int before = base::Verbosity();
  base::SetVerbosity(4);
  base::testing::LogCapture logs;
  EXPECT_EQ(m.Pids("/q"), std::vector<int>{7});
  base::SetVerbosity(before);
  const std::string want = "cgroup manager encountered error getting procs for cgroup path " + base::strings::Quote(bad) + ": ";
  std::vector<std::string> lines = logs.Lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(want); }))
      << want << "\n" << testing::PrintToString(lines);
}

TEST_F(FakeHierarchy, ResourceStatsAreTheMemoryUsage) {
  CgroupManager m(subsystems_, "cgroupfs");
  fs::create_directories(dir_ + "/memory/s");
  fs::create_directories(dir_ + "/cpu/s");
  std::ofstream(dir_ + "/memory/s/memory.usage_in_bytes") << "123456\n";
  auto got = m.GetResourceStats("/s");
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(got->MemoryUsage, 123456);

  const std::string prefix = "failed to get stats supported cgroup subsystems for cgroup ";
  std::ofstream(dir_ + "/memory/s/memory.usage_in_bytes") << "12 lots\n";
  EXPECT_THAT(std::string(m.GetResourceStats("/s").status().message()),
              testing::StartsWith(prefix + "/s: Failed to get stats for supported subsystems : "));
  EXPECT_THAT(std::string(m.GetResourceStats("/absent").status().message()),
              testing::StartsWith(prefix + "/absent: Failed to get stats for supported subsystems : "));
  CgroupSubsystems no_memory = subsystems_;
  no_memory.MountPoints.erase("memory");
  EXPECT_EQ(CgroupManager(no_memory, "cgroupfs").GetResourceStats("/s").status().message(),
            prefix + "/s: Failed to find subsystem mount for subsystem: memory");
}

TEST_F(FakeHierarchy, PodCgroupsFromDisk) {
  CgroupManager m(subsystems_, "cgroupfs");
  QOSContainersInfo qos{"/corvpods", "/corvpods/besteffort", "/corvpods/burstable"};
  for (const char* d : {"corvpods/burstable/podu1", "corvpods/besteffort/podu2", "corvpods/podu3",
                        "corvpods/podXpodY", "corvpods/other"})
    fs::create_directories(dir_ + "/memory/" + d);
  PodContainerManagerImpl pcm(qos, &m);
  auto got = pcm.GetAllPodsFromCgroups();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, (std::map<std::string, CgroupName>{{"u1", "/corvpods/burstable/podu1"},
                                                     {"u2", "/corvpods/besteffort/podu2"},
                                                     {"u3", "/corvpods/podu3"}}));
  v1::Pod odd;
  odd.ObjectMeta.UID = "u9";
  PodContainerManagerImpl empty({}, &m);
  EXPECT_EQ(empty.GetPodContainerName(odd).first, "podu9");

  // A tier that is missing in a hierarchy is passed over (cpu has none);
  // one that cannot be read fails the whole listing, so the orphan
  // clean-up never works from a partial list.
  Touch(dir_ + "/cpu/corvpods");
  auto unreadable = pcm.GetAllPodsFromCgroups();
  ASSERT_FALSE(unreadable.ok());
  EXPECT_THAT(std::string(unreadable.status().message()),
              testing::StartsWith("failed to read the cgroup directory " + dir_ + "/cpu/corvpods"));
}

// A pod of one container asking for these (requests, limits).
std::shared_ptr<const v1::Pod> QOSPod(std::map<std::string, std::string> requests,
                                      std::map<std::string, std::string> limits) {
  auto pod = std::make_shared<v1::Pod>();
  v1::Container c;
  c.Name = "c";
  for (const auto& [r, q] : requests) c.Resources.Requests[r] = machinery::api::resource::MustParse(q);
  for (const auto& [r, q] : limits) c.Resources.Limits[r] = machinery::api::resource::MustParse(q);
  pod->Spec.Containers.push_back(c);
  return pod;
}

// The QoS tiers' settings: CPU shares from the burstable pods' CPU
// requests alone (2 for none, 2 for best effort), and with a memory
// reservation the lower tiers' limits leave the reserved share of what the
// higher tiers request.
TEST_F(FakeHierarchy, QOSTiersFollowThePodsBelowThem) {
  const auto guaranteed = QOSPod({{"cpu", "1"}, {"memory", "2Gi"}}, {{"cpu", "1"}, {"memory", "2Gi"}});
  const auto small = QOSPod({{"cpu", "250m"}, {"memory", "1Gi"}}, {});
  const auto big = QOSPod({{"cpu", "500m"}, {"memory", "2Gi"}}, {});
  const auto best_effort = QOSPod({}, {});
  const std::string unset = "";  // the limit file as made: never written
  struct Case {
    const char* what;
    std::vector<std::shared_ptr<const v1::Pod>> pods;
    std::map<std::string, int64_t> reserved;
    std::string burstable_shares, burstable_memory, best_effort_memory;
  } cases[] = {
      {"no burstable pods", {guaranteed, best_effort}, {}, "2", unset, unset},
      {"burstable requests summed", {guaranteed, small, big, best_effort}, {}, "768", unset, unset},
      {"half reserved", {guaranteed, small, big, best_effort}, {{"memory", 50}}, "768",
       std::to_string(7LL << 30), std::to_string((7LL << 30) - (3LL << 29))},
      {"all reserved", {guaranteed, small, big}, {{"memory", 100}}, "768", std::to_string(6LL << 30),
       std::to_string(3LL << 30)},
      {"none reserved", {guaranteed, small}, {{"memory", 0}}, "256", std::to_string(8LL << 30),
       std::to_string(8LL << 30)},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string root = "/corvpods" + std::to_string(n++);
    for (const char* ctl : {"memory", "cpu", "blkio"}) {
      for (const char* tier : {"", "/burstable", "/besteffort"}) fs::create_directories(dir_ + "/" + ctl + root + tier);
    }
    for (const char* tier : {"/burstable", "/besteffort"}) {
      for (const char* f : {"/cpu/", "/memory/"}) {
        Touch(dir_ + f + root + tier + (std::string(f) == "/cpu/" ? "/cpu.shares" : "/memory.limit_in_bytes"));
      }
    }
    CgroupManager cgroups(subsystems_, "cgroupfs");
    {
      // Its loop updates once at its start (the stop is given already); the
      // files are read once it has ended.
      QOSContainerManager qos(root, &cgroups, c.reserved);
      std::stop_source stopped;
      stopped.request_stop();
      const auto pods = c.pods;
      ASSERT_TRUE(qos.Start([] { return api::ResourceList{{"memory", machinery::api::resource::MustParse("8Gi")}}; },
                            [pods] { return pods; }, stopped.get_token())
                      .ok());
      ASSERT_TRUE(qos.UpdateCgroups().ok());
      EXPECT_EQ(qos.GetQOSContainersInfo().Burstable, root + "/burstable");
    }
    EXPECT_EQ(Read(dir_ + "/cpu" + root + "/besteffort/cpu.shares"), "2");
    EXPECT_EQ(Read(dir_ + "/cpu" + root + "/burstable/cpu.shares"), c.burstable_shares);
    EXPECT_EQ(Read(dir_ + "/memory" + root + "/burstable/memory.limit_in_bytes"), c.burstable_memory);
    EXPECT_EQ(Read(dir_ + "/memory" + root + "/besteffort/memory.limit_in_bytes"), c.best_effort_memory);
  }
}

// A pod cgroup that exists already is left as it is (its limits are not
// rewritten); one that cannot be made fails under its abstract name.
TEST_F(FakeHierarchy, EnsureExistsKeepsAnExistingPodCgroupAndNamesAFailedOne) {
  CgroupManager m(subsystems_, "cgroupfs");
  PodContainerManagerImpl pcm({"/corvpods", "/corvpods/besteffort", "/corvpods/burstable"}, &m);
  auto pod = std::make_shared<v1::Pod>(*QOSPod({{"cpu", "1"}, {"memory", "1Gi"}}, {{"cpu", "1"}, {"memory", "1Gi"}}));
  pod->ObjectMeta.UID = "kept";
  for (const char* ctl : {"memory", "cpu"}) fs::create_directories(dir_ + "/" + ctl + "/corvpods/podkept");
  std::ofstream(dir_ + "/memory/corvpods/podkept/memory.limit_in_bytes") << "4096";
  ASSERT_TRUE(pcm.Exists(*pod));
  ASSERT_TRUE(pcm.EnsureExists(*pod).ok());
  EXPECT_EQ(Read(dir_ + "/memory/corvpods/podkept/memory.limit_in_bytes"), "4096");

  // A plain directory has no limit files, so the new cgroup's settings
  // cannot be written.
  pod->ObjectMeta.UID = "new";
  base::Status s = pcm.EnsureExists(*pod);
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(std::string(s.message()), testing::StartsWith("failed to create container for /corvpods/podnew : "));
}

// A tier update that fails is tried once more with each memory limit
// raised to the tier's usage where the usage is above it; a second failure
// is returned.
TEST_F(FakeHierarchy, AFailedQOSUpdateRetriesWithLimitsRaisedToUsage) {
  const std::string root = "/corvpods";
  for (const char* ctl : {"memory", "cpu"})
    for (const char* tier : {"", "/burstable", "/besteffort"}) fs::create_directories(dir_ + "/" + ctl + root + tier);
  Touch(dir_ + "/cpu" + root + "/besteffort/cpu.shares");
  Touch(dir_ + "/memory" + root + "/besteffort/memory.limit_in_bytes");
  std::ofstream(dir_ + "/memory" + root + "/besteffort/memory.usage_in_bytes") << "1024\n";
  // The burstable tier uses 9Gi, above its new limit of 7Gi, and has no
  // cpu.shares file, so both passes fail after the memory write.
  Touch(dir_ + "/memory" + root + "/burstable/memory.limit_in_bytes");
  std::ofstream(dir_ + "/memory" + root + "/burstable/memory.usage_in_bytes") << (9LL << 30) << "\n";
  const auto guaranteed = QOSPod({{"cpu", "1"}, {"memory", "2Gi"}}, {{"cpu", "1"}, {"memory", "2Gi"}});
  const auto burstable = QOSPod({{"cpu", "250m"}, {"memory", "1Gi"}}, {});
  CgroupManager cgroups(subsystems_, "cgroupfs");
  base::Status s;
  {
    QOSContainerManager qos(root, &cgroups, {{"memory", 50}});
    std::stop_source stopped;
    stopped.request_stop();
    ASSERT_TRUE(qos.Start([] { return api::ResourceList{{"memory", machinery::api::resource::MustParse("8Gi")}}; },
                          [=] { return std::vector<std::shared_ptr<const v1::Pod>>{guaranteed, burstable}; },
                          stopped.get_token())
                    .ok());
    s = qos.UpdateCgroups();
  }
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(std::string(s.message()), testing::HasSubstr("failed to set supported cgroup subsystems for cgroup /corvpods/burstable"));
  EXPECT_EQ(Read(dir_ + "/memory" + root + "/burstable/memory.limit_in_bytes"), std::to_string(9LL << 30));
  // Below its limit, the best-effort tier keeps the computed one.
  EXPECT_EQ(Read(dir_ + "/memory" + root + "/besteffort/memory.limit_in_bytes"),
            std::to_string((7LL << 30) - (1LL << 29)));
}

TEST_F(FakeHierarchy, QOSManagerNeedsItsRoot) {
  CgroupManager cgroups(subsystems_, "cgroupfs");
  QOSContainerManager qos("/corvpods", &cgroups, {});
  std::stop_source stopped;
  stopped.request_stop();
  auto st = qos.Start([] { return api::ResourceList{}; }, [] { return std::vector<std::shared_ptr<const v1::Pod>>{}; },
                      stopped.get_token());
  EXPECT_EQ(st.message(), "root container /corvpods doesn't exist");
  EXPECT_FALSE(fs::exists(dir_ + "/cpu/corvpods"));
  EXPECT_TRUE(qos.GetQOSContainersInfo().Burstable.empty());
}

// A run of the update loop that throws is reported as a crash, and the
// loop runs again at its next period.
TEST_F(FakeHierarchy, AQOSUpdateThatThrowsIsReportedAndTheLoopGoesOn) {
  ::unicorv::machinery::util::runtime::testing::PanicRecorder panics;
  for (const char* ctl : {"memory", "cpu", "blkio"}) {
    for (const char* tier : {"", "/burstable", "/besteffort"}) fs::create_directories(dir_ + "/" + ctl + "/corvpods" + tier);
  }
  for (const char* tier : {"/burstable", "/besteffort"}) Touch(dir_ + "/cpu/corvpods" + tier + "/cpu.shares");
  CgroupManager cgroups(subsystems_, "cgroupfs");
  base::Mutex mu;
  base::CondVar cv;
  int runs = 0;
  {
    QOSContainerManager qos("/corvpods", &cgroups, {});
    std::stop_source stop;
    base::Status started = qos.Start([] { return api::ResourceList{}; },
                                     [&]() -> std::vector<std::shared_ptr<const v1::Pod>> {
                                       base::MutexLock l(mu);
                                       cv.NotifyAll();
                                       if (++runs == 1) throw std::runtime_error("no pods to be had");
                                       return {};
                                     },
                                     stop.get_token(), std::chrono::milliseconds(1));
    ASSERT_TRUE(started.ok()) << started.message();
    base::MutexLock l(mu);
    EXPECT_TRUE(cv.WaitFor(l, std::chrono::seconds(60), [&]() REQUIRES(mu) { return runs >= 2; }))
        << "the loop ended with the throw";
  }  // stops and joins the loop
  EXPECT_EQ(panics.Texts(), std::vector<std::string>{"no pods to be had"});
}

TEST(CorvletCgroupMounts, Parse) {
  base::testing::TempDir tmp("corvlet-mounts");
  const std::string& dir = tmp.path();
  std::ofstream(dir + "/mountinfo")
      << "36 27 0:32 / /sys/fs/cgroup rw - tmpfs tmpfs rw\n"
         "37 36 0:33 / /sys/fs/cgroup/cpu rw,relatime - cgroup cgroup rw,cpu\n"
         "38 36 0:34 / /sys/fs/cgroup/memory rw shared:9 - cgroup cgroup rw,memory\n"
         "39 36 0:35 / /sys/fs/cgroup/systemd rw - cgroup cgroup rw,name=systemd\n"
         "40 36 0:36 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"
         "41 36 0:37 / /sys/fs/cgroup/pids rw - cgroup cgroup rw,pids\n";
  std::ofstream(dir + "/cgroup") << "9:name=systemd:/\n4:memory:/x\n1:cpu:/\n0::/\n";
  auto got = GetCgroupSubsystems(dir + "/mountinfo", dir + "/cgroup");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->MountPoints, (std::map<std::string, std::string>{{"cpu", "/sys/fs/cgroup/cpu"},
                                                                   {"memory", "/sys/fs/cgroup/memory"},
                                                                   {"systemd", "/sys/fs/cgroup/systemd"},
                                                                   {"unified", "/sys/fs/cgroup/unified"}}));
  // Without the unified entry in the own cgroup file the hierarchy is not
  // this process's; with no controller hierarchy at all nothing is found.
  std::ofstream(dir + "/cgroup") << "4:memory:/x\n1:cpu:/\n";
  EXPECT_FALSE(GetCgroupSubsystems(dir + "/mountinfo", dir + "/cgroup")->MountPoints.contains("unified"));
  std::ofstream(dir + "/mountinfo") << "40 36 0:36 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n";
  std::ofstream(dir + "/cgroup") << "0::/\n";
  EXPECT_EQ(GetCgroupSubsystems(dir + "/mountinfo", dir + "/cgroup").status().message(),
            "failed to find cgroup mounts");
}

// The hybrid layout under a temporary root: two controllers' hierarchies and
// the unified one, found through a mount table naming them.
class HybridHierarchy : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir_ + "/mountinfo") << "37 36 0:33 / " << dir_ << "/cpu rw - cgroup cgroup rw,cpu\n"
                                       << "38 36 0:34 / " << dir_ << "/memory rw - cgroup cgroup rw,memory\n"
                                       << "46 36 0:42 / " << dir_ << "/unified rw - cgroup2 cgroup2 rw\n";
    std::ofstream(dir_ + "/cgroup") << "4:memory:/\n1:cpu:/\n0::/\n";
    for (const char* h : {"cpu", "memory", "unified"}) fs::create_directories(dir_ + "/" + h + "/corvpods/burstable");
    auto subs = GetCgroupSubsystems(dir_ + "/mountinfo", dir_ + "/cgroup");
    ASSERT_TRUE(subs.ok()) << subs.status().message();
    cgroups_ = std::make_unique<CgroupManager>(*subs, "cgroupfs");
    pods_ = std::make_unique<PodContainerManagerImpl>(qos_, cgroups_.get());
  }
  base::testing::TempDir tmp_{"corvlet-hybrid"};
  std::string dir_ = tmp_.path();
  QOSContainersInfo qos_{"/corvpods", "/corvpods/besteffort", "/corvpods/burstable"};
  std::unique_ptr<CgroupManager> cgroups_;
  std::unique_ptr<PodContainerManagerImpl> pods_;
};

TEST_F(HybridHierarchy, APodLeavesNothingInTheUnifiedHierarchy) {
  // (No limits: the fake hierarchies have no controller files.)
  ASSERT_TRUE(cgroups_->Create({.Name = "/corvpods/burstable/podu1"}).ok());
  for (const char* h : {"cpu", "memory", "unified"})
    EXPECT_TRUE(fs::is_directory(dir_ + "/" + h + "/corvpods/burstable/podu1")) << h;
  // The engine's runtime puts each container below the pod, in the unified
  // hierarchy too.
  fs::create_directories(dir_ + "/unified/corvpods/burstable/podu1/ctr");
  ASSERT_TRUE(pods_->Destroy("/corvpods/burstable/podu1").ok());
  for (const char* h : {"cpu", "memory", "unified"})
    EXPECT_FALSE(fs::exists(dir_ + "/" + h + "/corvpods/burstable/podu1")) << h;
}

TEST_F(HybridHierarchy, APodCgroupOnlyTheUnifiedHierarchyHoldsIsAnOrphanToRemove) {
  fs::create_directories(dir_ + "/unified/corvpods/burstable/podu2/ctr");
  auto found = pods_->GetAllPodsFromCgroups();
  ASSERT_TRUE(found.ok()) << found.status().message();
  EXPECT_EQ(*found, (std::map<std::string, CgroupName>{{"u2", "/corvpods/burstable/podu2"}}));
  ASSERT_TRUE(pods_->Destroy(found->at("u2")).ok());
  EXPECT_FALSE(fs::exists(dir_ + "/unified/corvpods/burstable/podu2"));
  EXPECT_TRUE(fs::is_directory(dir_ + "/unified/corvpods/burstable"));
}

// A name that names no cgroup never stands for the hierarchies' roots: they
// exist, and removing "them" would take every cgroup below.
TEST_F(FakeHierarchy, ANameThatNamesNoCgroupIsNeitherFoundNorMadeNorRemoved) {
  fs::create_directories(dir_ + "/memory/keep");
  CgroupManager fs(subsystems_, "cgroupfs"), systemd(subsystems_, "systemd");
  struct Case {
    const CgroupManager* m;
    CgroupName name;
  } cases[] = {{&fs, ""}, {&systemd, ""}, {&systemd, "/corvpods/burstable/podab-.slice"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.m->Driver() + " \"" + c.name + "\"");
    EXPECT_EQ(c.m->Name(c.name), "");
    EXPECT_FALSE(c.m->Literal(c.name).ok());
    EXPECT_FALSE(c.m->Exists(c.name));
    EXPECT_TRUE(c.m->Pids(c.name).empty());
    EXPECT_FALSE(c.m->Update({.Name = c.name, .ResourceParameters = ResourceConfig{.CpuShares = 2}}).ok());
    EXPECT_FALSE(c.m->GetResourceStats(c.name).ok());
  }
  EXPECT_FALSE(fs.Create({.Name = ""}).ok());
  EXPECT_FALSE(fs.Destroy({.Name = ""}).ok());
  EXPECT_TRUE(fs::is_directory(dir_ + "/memory/keep"));
  EXPECT_EQ(fs.Name("/"), "/") << "the root is \"/\"";
}

// A static pod chooses its UID: one that would put its cgroup at a
// hierarchy's root, outside its tier or into another cgroup is refused, and
// such a pod's cgroup never counts as there.
TEST_F(FakeHierarchy, APodUIDThatCannotNameItsCgroupIsRefused) {
  QOSContainersInfo qos{"/corvpods", "/corvpods/besteffort", "/corvpods/burstable"};
  for (const char* d : {"corvpods/burstable", "corvpods/besteffort/podx"})
    for (const char* h : {"memory", "cpu"}) fs::create_directories(dir_ + "/" + h + "/" + d);
  CgroupManager fs(subsystems_, "cgroupfs"), systemd(subsystems_, "systemd");
  // Pods without containers: best-effort ones.
  struct Case {
    const CgroupManager* m;
    std::string uid;
  } cases[] = {
      {&systemd, "abc-.slice"},        // no slice form: the roots
      {&systemd, "x-y.slice"},         // the slice "y", without "pod"
      {&fs, "/../../burstable"},       // another tier
      {&fs, "../../../burstable"},     // another tier
      {&fs, "/../../../.."},           // the roots
      {&fs, "y/../podx"},              // another pod's cgroup
      {&fs, "x"},                      // (a sound one)
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.m->Driver() + " UID " + c.uid);
    v1::Pod pod;
    pod.ObjectMeta.UID = c.uid;
    PodContainerManagerImpl pcm(qos, c.m);
    if (c.uid == "x") {
      EXPECT_TRUE(pcm.Exists(pod));
      continue;
    }
    EXPECT_FALSE(pcm.Exists(pod));
    base::Status s = pcm.EnsureExists(pod);
    EXPECT_THAT(std::string(s.message()), testing::HasSubstr("cannot name the pod's cgroup"));
  }
}

// On the host's own cgroup v1 hierarchies, below a root this test makes.
class HostCgroups : public ::testing::Test {
 protected:
  void SetUp() override {
    auto subs = GetCgroupSubsystems();
    if (!subs.ok() || !subs->MountPoints.contains("memory") || !subs->MountPoints.contains("cpu"))
      GTEST_SKIP() << "no cgroup v1 memory and cpu hierarchies here";
    std::mt19937_64 rng(std::random_device{}());
    root_ = "/unicorv-test-" + std::to_string(rng());
    std::string probe = subs->MountPoints["memory"] + root_;
    if (::mkdir(probe.c_str(), 0755) != 0) GTEST_SKIP() << "the host refuses new cgroups: " << std::strerror(errno);
    ::rmdir(probe.c_str());
    subsystems_ = *subs;
  }
  void TearDown() override {
    if (root_.empty() || subsystems_.MountPoints.empty()) return;
    CgroupManager m(subsystems_, "cgroupfs");
    PodContainerManagerImpl(QOSContainersInfo{}, &m).Destroy(root_).ok();
  }
  std::string root_;
  CgroupSubsystems subsystems_;
};

TEST_F(HostCgroups, PodCgroupLimitsAndDestroy) {
  CgroupManager m(subsystems_, "cgroupfs");
  ASSERT_TRUE(m.Create({.Name = root_ + "/corvpods"}).ok());
  // The manager's loop reads the pods on its own thread until it is
  // destroyed: they outlive it, and change under a lock.
  base::Mutex pods_mu;
  std::vector<std::shared_ptr<const v1::Pod>> pods;
  QOSContainerManager qos(root_ + "/corvpods", &m, {{"memory", 50}});
  std::stop_source stop;
  ASSERT_TRUE(qos.Start([] { return api::ResourceList{{"memory", *machinery::api::resource::ParseQuantity("8Gi")}}; },
                        [&] {
                          base::MutexLock l(pods_mu);
                          return pods;
                        },
                        stop.get_token())
                  .ok());
  PodContainerManagerImpl pcm(qos.GetQOSContainersInfo(), &m);
  v1::Pod pod;
  pod.ObjectMeta.UID = "u-limit";
  v1::Container c{.Name = "c"};
  c.Resources.Requests["memory"] = *machinery::api::resource::ParseQuantity("64Mi");
  c.Resources.Limits["memory"] = *machinery::api::resource::ParseQuantity("128Mi");
  pod.Spec.Containers.push_back(c);
  ASSERT_TRUE(pcm.EnsureExists(pod).ok());
  auto [name, literal] = pcm.GetPodContainerName(pod);
  EXPECT_EQ(name, root_ + "/corvpods/burstable/podu-limit");
  std::string mem = subsystems_.MountPoints["memory"] + name;
  EXPECT_EQ(Read(mem + "/memory.limit_in_bytes"), "134217728");
  {
    base::MutexLock l(pods_mu);
    pods = {std::make_shared<v1::Pod>(pod)};
  }
  ASSERT_TRUE(qos.UpdateCgroups().ok());
  EXPECT_EQ(Read(subsystems_.MountPoints["memory"] + root_ + "/corvpods/burstable/memory.limit_in_bytes"),
            std::to_string(8LL << 30));
  EXPECT_EQ(Read(subsystems_.MountPoints["memory"] + root_ + "/corvpods/besteffort/memory.limit_in_bytes"),
            std::to_string((8LL << 30) - (32LL << 20)));

  // A process in the pod cgroup is killed and the cgroup removed.
  pid_t child = ::fork();
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  std::ofstream(mem + "/cgroup.procs") << child;
  EXPECT_EQ(m.Pids(name), std::vector<int>{child});
  ASSERT_TRUE(pcm.Destroy(name).ok());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  EXPECT_FALSE(fs::exists(mem));
  EXPECT_FALSE(pcm.Exists(pod));
  stop.request_stop();
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::cm
