#include "pkg/corvlet/eviction/manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "machinery/api/resource/quantity.h"
#include "pkg/corvlet/eviction/memcg_notifier.h"
#include "pkg/corvlet/testing/fake_recorder.h"

namespace unicorv::pkg::corvlet::eviction {
namespace {

using ::unicorv::machinery::api::resource::ParseQuantity;
constexpr uint64_t kMi = 1 << 20;

std::shared_ptr<const v1::Pod> MakePod(std::string uid, bool burstable) {
  auto p = std::make_shared<v1::Pod>();
  p->ObjectMeta.UID = p->ObjectMeta.Name = uid;
  p->ObjectMeta.Namespace = "default";
  v1::Container c{.Name = "c"};
  if (burstable) c.Resources.Requests["memory"] = *ParseQuantity("10Mi");
  p->Spec.Containers.push_back(c);
  return p;
}

struct Fakes : SummaryProvider, CapacityProvider, DiskInfoProvider, ImageGC, ContainerGC {
  std::mutex mu;
  uint64_t mem_available = 1000 * kMi, fs_available = 50, fs_freed_now = 0;
  int64_t claimed_freed = 0;
  bool disk_fails = false;
  std::atomic<int> in_summary = 0, max_in_summary = 0;
  int64_t tick = 1;
  std::vector<std::string> killed;
  std::vector<std::optional<int64_t>> graces;
  std::string kill_reason;
  // Per pod UID: its volumes' figures and its container's writable layer.
  std::map<std::string, std::vector<stats::VolumeStat>> volumes;
  std::map<std::string, uint64_t> layers;
  std::vector<std::string> pods = {"be", "burst"};

  base::Result<stats::Summary> Get() override {
    int n = ++in_summary;
    max_in_summary = std::max(max_in_summary.load(), n);
    std::this_thread::yield();
    std::lock_guard l(mu);
    stats::Summary s;
    auto at = metav1::Time::Unix(tick++, 0);
    s.Node.Memory = stats::MemoryStats{.Time = at, .AvailableBytes = mem_available, .WorkingSetBytes = 1000 * kMi};
    s.Node.Fs = stats::FsStats{.Time = at, .AvailableBytes = fs_available + fs_freed_now, .CapacityBytes = 1000};
    for (const auto& uid : pods) {
      stats::PodStats p;
      p.PodRef.UID = uid;
      stats::ContainerStats c{.Name = "c"};
      c.Memory = stats::MemoryStats{.WorkingSetBytes = 50 * kMi};
      if (layers.contains(uid)) c.Rootfs = stats::FsStats{.UsedBytes = layers[uid]};
      p.Containers.push_back(c);
      p.VolumeStats = volumes[uid];
      s.Pods.push_back(p);
    }
    --in_summary;
    return s;
  }
  ResourceList GetCapacity() override { return {}; }
  ResourceList GetNodeAllocatableReservation() override { return {}; }
  base::Result<bool> HasDedicatedImageFs() override {
    if (disk_fails) return base::Unavailable("no image fs info");
    return false;
  }
  base::Status images_err, kill_err;
  std::pair<int64_t, base::Status> DeleteUnusedImages() override { return {claimed_freed, images_err}; }
  bool gc_frees = false;
  base::Status DeleteAllUnusedContainers() override {
    std::lock_guard l(mu);
    if (gc_frees) fs_freed_now = 500;
    return base::OkStatus();
  }
};

class ManagerTest : public ::testing::Test {
 protected:
  std::unique_ptr<Manager> Make(std::string hard, bool local_storage = false, Config c = {}) {
    c.Thresholds = *ParseThresholdConfig({}, hard, "", "", "");
    c.LocalStorageCapacityIsolation = local_storage;
    return std::make_unique<Manager>(
        c, Manager::Deps{.summary = &f_,
                         .kill =
                             [this](const v1::Pod& p, const v1::PodStatus& s, std::optional<int64_t> grace) {
                               std::lock_guard l(f_.mu);
                               f_.killed.push_back(p.ObjectMeta.UID);
                               f_.graces.push_back(grace);
                               f_.kill_reason = s.Reason + ": " + s.Message;
                               return f_.kill_err;
                             },
                         .images = &f_,
                         .containers = &f_,
                         .recorder = recorder_,
                         .clock = &clock_,
                         .critical = [](const v1::Pod& p) { return p.ObjectMeta.Name.starts_with("critical"); },
                         .is_static = [](const v1::Pod& p) { return p.ObjectMeta.Name.ends_with("static"); }});
  }
  ActivePodsFunc Active() {
    return [this] { return std::vector<std::shared_ptr<const v1::Pod>>{burst_, be_}; };
  }
  Fakes f_;
  std::shared_ptr<testing::FakeRecorder> recorder_ = std::make_shared<testing::FakeRecorder>();
  base::clock::FakeClock clock_;
  std::shared_ptr<const v1::Pod> be_ = MakePod("be", false), burst_ = MakePod("burst", true);
};

TEST_F(ManagerTest, MemoryPressureEvictsBestEffortAndRefusesIt) {
  auto m = Make("memory.available<100Mi");
  EXPECT_TRUE(m->Synchronize(&f_, Active(), &f_).empty());
  EXPECT_FALSE(m->IsUnderMemoryPressure());
  f_.mem_available = 50 * kMi;
  auto evicted = m->Synchronize(&f_, Active(), &f_);
  ASSERT_EQ(evicted.size(), 1u);
  EXPECT_EQ(f_.killed, std::vector<std::string>{"be"});
  EXPECT_EQ(f_.graces[0], 0);
  EXPECT_EQ(f_.kill_reason, "Evicted: The node was low on resource: memory.");
  EXPECT_TRUE(m->IsUnderMemoryPressure());
  EXPECT_FALSE(m->IsUnderDiskPressure());
  auto refused = m->Admit({.Pod = be_});
  EXPECT_FALSE(refused.Admit);
  EXPECT_EQ(refused.Reason, "Evicted");
  EXPECT_EQ(refused.Message, "The node was low on resource: [MemoryPressure].");
  EXPECT_TRUE(m->Admit({.Pod = burst_}).Admit);

  // The condition stays for the transition period after the last pass that met it.
  f_.mem_available = 1000 * kMi;
  clock_.Step(std::chrono::seconds(299));
  m->Synchronize(&f_, Active(), &f_);
  EXPECT_TRUE(m->IsUnderMemoryPressure());
  clock_.Step(std::chrono::seconds(1));
  m->Synchronize(&f_, Active(), &f_);
  EXPECT_FALSE(m->IsUnderMemoryPressure());
}

// A soft threshold reports pressure at once but evicts only once it has
// been met for its grace period, giving the pod the configured grace; a
// pass that no longer meets it starts the period again.
TEST_F(ManagerTest, SoftThresholdEvictsAfterItsGracePeriod) {
  Config c;
  c.MaxPodGracePeriodSeconds = 30;
  c.Thresholds = *ParseThresholdConfig({}, "", "memory.available<100Mi", "memory.available=1m", "");
  Manager m(c, Manager::Deps{.summary = &f_,
                             .kill =
                                 [this](const v1::Pod& p, const v1::PodStatus&, std::optional<int64_t> grace) {
                                   std::lock_guard l(f_.mu);
                                   f_.killed.push_back(p.ObjectMeta.UID);
                                   f_.graces.push_back(grace);
                                   return base::OkStatus();
                                 },
                             .images = &f_,
                             .containers = &f_,
                             .clock = &clock_});
  f_.mem_available = 50 * kMi;
  EXPECT_TRUE(m.Synchronize(&f_, Active(), &f_).empty());
  EXPECT_TRUE(m.IsUnderMemoryPressure());
  clock_.Step(std::chrono::seconds(50));
  EXPECT_TRUE(m.Synchronize(&f_, Active(), &f_).empty());
  // Recovered for one pass: the period starts again when it is next met.
  f_.mem_available = 1000 * kMi;
  clock_.Step(std::chrono::seconds(5));
  EXPECT_TRUE(m.Synchronize(&f_, Active(), &f_).empty());
  f_.mem_available = 50 * kMi;
  clock_.Step(std::chrono::seconds(5));
  EXPECT_TRUE(m.Synchronize(&f_, Active(), &f_).empty());
  clock_.Step(std::chrono::seconds(50));
  EXPECT_TRUE(m.Synchronize(&f_, Active(), &f_).empty());
  EXPECT_TRUE(f_.killed.empty());
  clock_.Step(std::chrono::seconds(15));
  EXPECT_EQ(m.Synchronize(&f_, Active(), &f_).size(), 1u);
  EXPECT_EQ(f_.killed, std::vector<std::string>{"be"});
  EXPECT_EQ(f_.graces, std::vector<std::optional<int64_t>>{30});
}

TEST_F(ManagerTest, FailedImageFsCheckStillEvaluatesMemory) {
  auto m = Make("memory.available<100Mi,nodefs.available<10%");
  f_.disk_fails = true;
  f_.mem_available = 50 * kMi;
  auto evicted = m->Synchronize(&f_, Active(), &f_);
  ASSERT_EQ(evicted.size(), 1u);
  EXPECT_TRUE(m->IsUnderMemoryPressure());
  EXPECT_FALSE(m->IsUnderDiskPressure()) << "file-system thresholds wait for the check";
}

TEST_F(ManagerTest, ObservesAgainAfterReclaimBeforeEvicting) {
  auto m = Make("nodefs.available<10%");
  // Nothing reclaimed, as the statistics show: a pod goes.
  EXPECT_EQ(m->Synchronize(&f_, Active(), &f_).size(), 1u);
  EXPECT_TRUE(m->IsUnderDiskPressure());
  auto refused = m->Admit({.Pod = burst_});
  EXPECT_FALSE(refused.Admit) << "disk pressure refuses every pod";
  // The collectors report no bytes (dead containers never do), yet the file
  // system has the space back: fresh observations spare the pods.
  f_.gc_frees = true;
  f_.killed.clear();
  EXPECT_TRUE(m->Synchronize(&f_, Active(), &f_).empty());
  EXPECT_TRUE(f_.killed.empty());
  // Bytes the image collector reports count at once.
  f_.gc_frees = false;
  f_.fs_freed_now = 0;
  f_.claimed_freed = 500;
  EXPECT_TRUE(m->Synchronize(&f_, Active(), &f_).empty());
}

// A failing image clean-up still counts the bytes it reports, and a kill
// that fails still reports its pod as evicted: both are only logged.
TEST_F(ManagerTest, FailedReclaimAndKillAreLoggedNotFatal) {
  base::testing::LogCapture log;
  auto m = Make("nodefs.available<10%");
  f_.claimed_freed = 500;
  f_.images_err = base::Unavailable("image service down");
  EXPECT_TRUE(m->Synchronize(&f_, Active(), &f_).empty());
  EXPECT_TRUE(f_.killed.empty());
  EXPECT_TRUE(log.Has(
      "eviction manager: unexpected error when attempting to reduce nodefs pressure: image service down"));

  f_.claimed_freed = 0;
  f_.kill_err = base::DeadlineExceeded("kill timed out");
  auto evicted = m->Synchronize(&f_, Active(), &f_);
  ASSERT_EQ(evicted.size(), 1u);
  EXPECT_EQ(f_.killed, std::vector<std::string>{"be"});
  EXPECT_TRUE(log.Has("eviction manager: error while evicting pod be_default(be): kill timed out"));
}

TEST_F(ManagerTest, PassesNeverOverlap) {
  auto m = Make("memory.available<100Mi");
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      for (int j = 0; j < 50; ++j) m->Synchronize(&f_, Active(), &f_);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(f_.max_in_summary, 1);
}

// The kernel's usage notification is registered on the first pass only
// when asked for: the registration line reaches the cgroup's control file.
TEST_F(ManagerTest, KernelMemoryNotificationOnlyWhenAskedFor) {
  for (bool on : {false, true}) {
    SCOPED_TRACE(on);
    base::testing::TempDir dir("eviction-memcg");
    std::ofstream(dir.File("memory.usage_in_bytes")) << "0\n";
    std::ofstream(dir.File("cgroup.event_control"));
    auto m = Make("memory.available<100Mi", false,
                  Config{.KernelMemcgNotification = on, .MemoryCgroupRoot = dir.path()});
    m->Synchronize(&f_, Active(), &f_);
    std::string line = base::testing::TempDir::Read(dir.File("cgroup.event_control"));
    if (on) {
      // Capacity 2000Mi (available and working set) less the threshold.
      EXPECT_TRUE(line.ends_with(" " + std::to_string(1900 * kMi))) << line;
    } else {
      EXPECT_EQ(line, "");
    }
  }
}

// Each kind registers the level of its own "memory.available" threshold:
// a soft percentage is taken of the capacity through the single-precision
// fraction (0.1 is a little above a tenth), truncated; a list holding one
// kind only registers that one.
TEST_F(ManagerTest, KernelMemoryNotificationLevelPerThresholdKind) {
  struct Case {
    const char *hard, *soft, *grace;
    int64_t level;
  } cases[] = {
      {"memory.available<100Mi", "", "", 1900 * kMi},
      // 2000Mi * 0.1f = 209715203.125, truncated to 209715203.
      {"", "memory.available<10%", "memory.available=1m30s", 2000 * kMi - 209715203},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.level);
    base::testing::TempDir dir("eviction-memcg-kind");
    std::ofstream(dir.File("memory.usage_in_bytes")) << "0\n";
    std::ofstream(dir.File("cgroup.event_control"));
    Config config{.KernelMemcgNotification = true, .MemoryCgroupRoot = dir.path()};
    auto parsed = ParseThresholdConfig({}, c.hard, c.soft, c.grace, "");
    ASSERT_TRUE(parsed.ok()) << parsed.status().message();
    config.Thresholds = *parsed;
    auto m = std::make_unique<Manager>(config, Manager::Deps{.summary = &f_,
                                                        .kill = [](const v1::Pod&, const v1::PodStatus&,
                                                                   std::optional<int64_t>) { return base::OkStatus(); },
                                                        .images = &f_,
                                                        .containers = &f_,
                                                        .recorder = recorder_,
                                                        .clock = &clock_});
    m->Synchronize(&f_, Active(), &f_);
    std::istringstream line(base::testing::TempDir::Read(dir.File("cgroup.event_control")));
    int event_fd = -1, watch_fd = -1;
    std::string level, rest;
    line >> event_fd >> watch_fd >> level;
    EXPECT_EQ(level, std::to_string(c.level));
    EXPECT_FALSE(line >> rest) << rest;
  }
}

TEST_F(ManagerTest, NoThresholdsAdmitsEverything) {
  auto m = Make("");
  f_.mem_available = 0;
  EXPECT_TRUE(m->Synchronize(&f_, Active(), &f_).empty());
  EXPECT_TRUE(m->Admit({.Pod = be_}).Admit);
}

std::shared_ptr<const v1::Pod> WithScratch(std::string uid, const char* limit) {
  auto p = std::make_shared<v1::Pod>(*MakePod(uid, true));
  v1::Volume v{.Name = "scratch"};
  v.VolumeSource.EmptyDir = v1::EmptyDirVolumeSource{.SizeLimit = *ParseQuantity(limit)};
  p->Spec.Volumes.push_back(v);
  p->Spec.Containers[0].Resources.Limits["storage.corvane.internal/overlay"] = *ParseQuantity("100Mi");
  return p;
}

TEST_F(ManagerTest, LocalStorageOverItsLimitsIsEvictedWithoutAThreshold) {
  auto m = Make("memory.available<100Mi", true);
  std::vector<std::shared_ptr<const v1::Pod>> pods = {
      WithScratch("full-dir", "1Gi"),      // its empty dir past the limit
      WithScratch("full-layer", "1Gi"),    // its writable layer past the container's limit
      WithScratch("within", "1Gi"),        // both under their limits
      WithScratch("unmeasured", "1Gi"),    // a volume without a used figure
      WithScratch("critical-static", "1Gi"),  // the node's own: stays
      WithScratch("critical", "1Gi"),      // critical but not static: goes
  };
  f_.pods = {"full-dir", "full-layer", "within", "unmeasured", "critical-static", "critical"};
  f_.volumes["full-dir"] = {{.Fs = {.UsedBytes = 2ull << 30}, .Name = "scratch"}};
  f_.layers["full-layer"] = 200 * kMi;
  f_.volumes["within"] = {{.Fs = {.UsedBytes = 512 * kMi}, .Name = "scratch"}};
  f_.layers["within"] = 100 * kMi;
  f_.volumes["unmeasured"] = {{.Name = "scratch"}};
  f_.volumes["critical-static"] = f_.volumes["critical"] = f_.volumes["full-dir"];
  auto evicted = m->Synchronize(&f_, [&] { return pods; }, &f_);
  std::vector<std::string> names;
  for (const auto& p : evicted) names.push_back(p->ObjectMeta.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"full-dir", "full-layer", "critical"}));
  EXPECT_EQ(f_.killed, names);
  EXPECT_EQ(f_.graces, (std::vector<std::optional<int64_t>>{0, 0, 0}));
  EXPECT_FALSE(m->IsUnderMemoryPressure());

  // Without the setting nothing is evicted for its own storage.
  f_.killed.clear();
  auto off = Make("memory.available<100Mi");
  EXPECT_TRUE(off->Synchronize(&f_, [&] { return pods; }, &f_).empty());
  EXPECT_TRUE(f_.killed.empty());
}

// The loop names the pods a pass evicted as the pod list format writes
// them: one after the other, parted by a comma.
TEST_F(ManagerTest, LoopNamesTheEvictedPodsAsAList) {
  base::testing::LogCapture log;
  auto m = Make("memory.available<100Mi", true);
  std::vector<std::shared_ptr<const v1::Pod>> pods = {WithScratch("one", "1Gi"), WithScratch("two", "1Gi")};
  f_.pods = {"one", "two"};
  f_.volumes["one"] = f_.volumes["two"] = {{.Fs = {.UsedBytes = 2ull << 30}, .Name = "scratch"}};
  std::stop_source stop;
  m->Start(&f_, [&] { return pods; }, [](const v1::Pod&) { return true; }, &f_, std::chrono::seconds(10),
           stop.get_token());
  EXPECT_TRUE(log.WaitFor(
      "eviction manager: pods one_default(one), two_default(two) evicted, waiting for pod to be cleaned up",
      std::chrono::seconds(10)));
  stop.request_stop();
  m.reset();
}

// A starved resource is told on the node before anything is reclaimed, and
// an evicted pod is told why; a pass whose node-level reclaim is enough
// tells the node only. An empty-dir over its limit is told with the limit.
TEST_F(ManagerTest, EvictionsAreToldOnTheNodeAndThePod) {
  auto m = Make("memory.available<100Mi,nodefs.available<10%", true);
  f_.mem_available = 50 * kMi;
  ASSERT_EQ(m->Synchronize(&f_, Active(), &f_).size(), 1u);
  f_.mem_available = 1000 * kMi;
  f_.claimed_freed = 500;  // the image clean-up frees enough
  clock_.Step(std::chrono::minutes(10));
  EXPECT_TRUE(m->Synchronize(&f_, Active(), &f_).empty());
  f_.pods = {"full-dir"};
  f_.volumes["full-dir"] = {{.Fs = {.UsedBytes = 2ull << 30}, .Name = "scratch"}};
  std::vector<std::shared_ptr<const v1::Pod>> full = {WithScratch("full-dir", "1Gi")};
  f_.fs_available = 500;
  ASSERT_EQ(m->Synchronize(&f_, [&] { return full; }, &f_).size(), 1u);
  EXPECT_EQ(recorder_->events, (std::vector<std::string>{
                                   "Warning EvictionThresholdMet Attempting to reclaim memory",
                                   "Warning Evicted The node was low on resource: memory.",
                                   "Warning EvictionThresholdMet Attempting to reclaim nodefs",
                                   "Warning Evicted emptyDir usage exceeds the limit \"1Gi\"",
                               }));
  EXPECT_EQ(f_.kill_reason, "Evicted: The node was low on resource: EmptyDir.");
}

TEST_F(ManagerTest, CriticalPodsAreAdmittedUnderPressureAndStaticOnesNeverEvicted) {
  auto m = Make("memory.available<100Mi");
  f_.mem_available = 50 * kMi;
  f_.pods = {"critical-static"};
  auto only = std::make_shared<v1::Pod>(*MakePod("critical-static", false));
  EXPECT_TRUE(m->Synchronize(&f_, [&] { return std::vector<std::shared_ptr<const v1::Pod>>{only}; }, &f_).empty());
  EXPECT_TRUE(f_.killed.empty());
  EXPECT_TRUE(m->IsUnderMemoryPressure());
  EXPECT_TRUE(m->Admit({.Pod = only}).Admit);
  auto critical = std::make_shared<v1::Pod>(*MakePod("critical", false));
  EXPECT_TRUE(m->Admit({.Pod = critical}).Admit);
  EXPECT_FALSE(m->Admit({.Pod = be_}).Admit);
}

// Each signal of the registered event counter runs the handler once with the
// description; a stopped notifier closes the descriptors it registered.
TEST(MemCGThresholdNotifier, EachSignalRunsTheHandlerAndStopClosesTheDescriptors) {
  base::testing::TempDir dir("eviction-notifier");
  std::ofstream(dir.File("memory.usage_in_bytes")) << "0\n";
  std::ofstream(dir.File("cgroup.event_control"));
  std::mutex mu;
  std::vector<std::string> seen;
  std::promise<void> first, second;
  auto n = MemCGThresholdNotifier::New(dir.path(), "memory.usage_in_bytes", "1992294400", "<100Mi available",
                                       [&](const std::string& d) {
                                         std::lock_guard<std::mutex> l(mu);
                                         seen.push_back(d);
                                         (seen.size() == 1 ? first : second).set_value();
                                       });
  ASSERT_TRUE(n.ok()) << n.status().message();
  // "<event fd> <watch fd> <level>", no line end.
  std::istringstream line(base::testing::TempDir::Read(dir.File("cgroup.event_control")));
  int event_fd = -1, watch_fd = -1;
  std::string level, rest;
  line >> event_fd >> watch_fd >> level;
  EXPECT_EQ(level, "1992294400");
  EXPECT_FALSE(line >> rest);
  ASSERT_GE(event_fd, 0);
  std::stop_source stop;
  (*n)->Start(stop.get_token());
  // Stands in for the kernel: one signal, taken, then another.
  auto signal = [event_fd] {
    uint64_t one = 1;
    ASSERT_EQ(::write(event_fd, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  };
  signal();
  first.get_future().wait();
  signal();
  second.get_future().wait();
  stop.request_stop();
  n->reset();
  EXPECT_EQ(seen, (std::vector<std::string>{"<100Mi available", "<100Mi available"}));
  EXPECT_EQ(::fcntl(event_fd, F_GETFD), -1);
  EXPECT_EQ(::fcntl(watch_fd, F_GETFD), -1);
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::eviction
