/*
 * Runs the scheduler against a real cache, with fakes for the algorithm, binder, updater and
 * recorder. Fixture wires them into a Config; a test queues pods, calls ScheduleOne itself instead
 * of starting the loop, and destroys the scheduler at the end of a scope. That destruction waits
 * for the binding threads, so what the fakes recorded is read after it. The last test calls Run
 * and checks that it refuses to start before the cache has synced.
 */
#include "plugin/pkg/scheduler/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <deque>
#include <filesystem>
#include <iterator>

#include "base/stop.h"
#include "plugin/pkg/scheduler/metrics/metrics.h"

namespace unicorv::plugin::pkg::scheduler {
namespace {

using namespace std::chrono_literals;
using algorithm::PodRef;

struct Recorded {
  std::string type, reason, message;
  bool operator==(const Recorded&) const = default;
};

// Locked because events come from the scheduling thread and from binding threads.
class FakeRecorder : public client::tools::record::EventRecorder {
 public:
  void Event(const machinery::runtime::Object&, const std::string& type, const std::string& reason,
             const std::string& message) override {
    base::MutexLock l(mu_);
    events_.push_back({type, reason, message});
  }
  void PastEvent(const machinery::runtime::Object& o, base::clock::Time, const std::string& type,
                 const std::string& reason, const std::string& message) override {
    Event(o, type, reason, message);
  }
  std::vector<Recorded> events() {
    base::MutexLock l(mu_);
    return events_;
  }

 private:
  base::Mutex mu_;
  std::vector<Recorded> events_ GUARDED_BY(mu_);
};

struct FakeBinder : Binder {
  base::Status answer;
  base::Mutex mu;
  std::vector<v1::Binding> bindings GUARDED_BY(mu);
  base::Status Bind(const v1::Binding& b) override {
    base::MutexLock l(mu);
    bindings.push_back(b);
    return answer;
  }
};

struct FakeUpdater : PodConditionUpdater {
  base::Mutex mu;
  std::vector<v1::PodCondition> conditions GUARDED_BY(mu);
  base::Status Update(const v1::Pod&, const v1::PodCondition& c) override {
    base::MutexLock l(mu);
    conditions.push_back(c);
    // Fails each time: the scheduler discards this status, so the outcomes tested below hold in
    // spite of it.
    return base::Internal("ignored");
  }
};

struct FakeAlgorithm : algorithm::ScheduleAlgorithm {
  base::Result<std::string> answer = std::string("node-1");
  // No lock: Schedule runs inside ScheduleOne, on the test's own thread.
  int calls = 0;
  base::Result<std::string> Schedule(const PodRef&, const algorithm::NodeLister&) override {
    ++calls;
    return answer;
  }
  std::map<std::string, algorithm::FitPredicate> Predicates() const override { return {}; }
  std::vector<algorithm::PriorityConfig> Prioritizers() const override { return {}; }
};

// An empty list is enough, since FakeAlgorithm answers without looking at the lister.
struct NoNodes : algorithm::NodeLister {
  base::Result<std::vector<algorithm::NodeRef>> List() const override { return std::vector<algorithm::NodeRef>{}; }
};

PodRef Pod(const std::string& name, bool deleting = false) {
  auto p = std::make_shared<v1::Pod>();
  p->ObjectMeta.Namespace = "ns";
  p->ObjectMeta.Name = name;
  p->ObjectMeta.UID = "uid-" + name;
  if (deleting) p->ObjectMeta.DeletionTimestamp = machinery::apis::meta::v1::Time::Unix(1, 0);
  return p;
}

// Must outlive the scheduler it makes, because the NextPod and Error callbacks keep a pointer to
// it. The Config has no Clock, so the scheduler measures latencies on a real clock, while the
// cache expires pods on a fake one with a time-to-live of 30 seconds.
struct Fixture {
  std::shared_ptr<FakeRecorder> recorder = std::make_shared<FakeRecorder>();
  std::shared_ptr<FakeBinder> binder = std::make_shared<FakeBinder>();
  std::shared_ptr<Binder> other_binder;  // in binder's place when set
  std::shared_ptr<FakeUpdater> updater = std::make_shared<FakeUpdater>();
  std::shared_ptr<FakeAlgorithm> algorithm = std::make_shared<FakeAlgorithm>();
  std::shared_ptr<schedulercache::Cache> cache =
      schedulercache::Cache::NewWithoutSweep(std::make_shared<base::clock::FakeClock>(), 30s);
  std::deque<PodRef> pods;
  // Filled without a lock, from a binding thread when a binding is rejected; read after the
  // scheduler is destroyed.
  std::vector<std::pair<std::string, std::string>> errors;  // pod, message

  std::unique_ptr<Scheduler> Make() {
    Config c;
    c.SchedulerCache = cache;
    c.NodeLister = std::make_shared<NoNodes>();
    c.Algorithm = algorithm;
    c.Binder = other_binder ? other_binder : binder;
    c.PodConditionUpdater = updater;
    c.NextPod = [this]() -> PodRef {
      if (pods.empty()) return nullptr;
      auto p = pods.front();
      pods.pop_front();
      return p;
    };
    c.WaitForCacheSync = [] { return true; };
    c.Error = [this](const PodRef& p, const base::Status& st) { errors.emplace_back(p->ObjectMeta.Name, st.message()); };
    c.Recorder = recorder;
    return std::make_unique<Scheduler>(std::move(c));
  }
  std::vector<v1::PodCondition> Conditions() {
    base::MutexLock l(updater->mu);
    return updater->conditions;
  }
};

// Table of the ways a pass can end. Fields a case leaves out keep their defaults: no error, no
// condition, no requeue, nothing in the cache and no latency observed.
TEST(Scheduler, OutcomesOfOnePass) {
  struct Case {
    const char* name;
    bool deleting = false;
    base::Status algorithm_error;
    base::Status bind_error;
    bool already_assumed = false;
    std::vector<Recorded> events;
    std::string condition_reason;  // empty: none written
    std::string condition_message;
    bool requeued = false;
    bool in_cache = false;  // the pod counts against node-1 afterwards
    // Increases expected from one pass. A rejected binding gives {1, 1, 0}: the algorithm ran, the
    // end-to-end time is taken whatever Bind returns, and the binding latency is recorded after
    // success alone.
    std::array<uint64_t, 3> observed = {0, 0, 0};  // algorithm, end-to-end, binding latencies
  };
  const Case cases[] = {
      {.name = "deleting pod", .deleting = true,
       .events = {{"Warning", "FailedScheduling", "skip schedule deleting pod: ns/p"}}},
      {.name = "no fit", .algorithm_error = base::FailedPrecondition("no fit here"),
       .events = {{"Warning", "FailedScheduling", "no fit here"}},
       .condition_reason = "Unschedulable", .condition_message = "no fit here", .requeued = true,
       .observed = {1, 0, 0}},
      {.name = "bound", .events = {{"Normal", "Scheduled", "Successfully assigned p to node-1"}}, .in_cache = true,
       .observed = {1, 1, 1}},
      {.name = "binding rejected", .bind_error = base::Unavailable("api down"),
       .events = {{"Warning", "FailedScheduling", "Binding rejected: api down"}},
       .condition_reason = "BindingRejected", .condition_message = "", .requeued = true, .observed = {1, 1, 0}},
      {.name = "assume fails", .already_assumed = true,
       .events = {{"Warning", "FailedScheduling", "AssumePod failed: pod ns/p state wasn't initial but get assumed"}},
       .condition_reason = "SchedulerError", .condition_message = "pod ns/p state wasn't initial but get assumed",
       .requeued = true, .in_cache = true, .observed = {1, 0, 0}},
  };
  // The metrics outlive each scheduler and keep growing across cases, so a case compares the
  // counts before and after its pass.
  auto counts = [] {
    return std::array<uint64_t, 3>{metrics::SchedulingAlgorithmLatency().Snapshot().count,
                                   metrics::E2eSchedulingLatency().Snapshot().count,
                                   metrics::BindingLatency().Snapshot().count};
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    if (!c.algorithm_error.ok()) f.algorithm->answer = c.algorithm_error;
    f.binder->answer = c.bind_error;
    if (c.already_assumed) {
      // A separate object with the same ns/p key already holds the cache's state, so AssumePod
      // refuses the scheduler's copy. That first pod still sits on node-1 afterwards, which is why
      // the case expects in_cache.
      auto other = std::make_shared<v1::Pod>(*Pod("p"));
      other->Spec.NodeName = "node-1";
      ASSERT_TRUE(f.cache->AssumePod(other).ok());
    }
    f.pods.push_back(Pod("p", c.deleting));
    const auto before = counts();
    {
      auto s = f.Make();
      EXPECT_TRUE(s->ScheduleOne());
    }  // waits for the binding thread
    EXPECT_EQ(f.algorithm->calls, c.deleting ? 0 : 1);
    const auto after = counts();
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(after[i] - before[i], c.observed[i]) << "latency " << i;
    EXPECT_EQ(f.recorder->events(), c.events);
    auto conds = f.Conditions();
    if (c.condition_reason.empty()) {
      EXPECT_TRUE(conds.empty());
    } else {
      ASSERT_EQ(conds.size(), 1u);
      EXPECT_EQ(conds[0].Type, "PodScheduled");
      EXPECT_EQ(conds[0].Status, "False");
      EXPECT_EQ(conds[0].Reason, c.condition_reason);
      EXPECT_EQ(conds[0].Message, c.condition_message);
    }
    EXPECT_EQ(f.errors.size(), c.requeued ? 1u : 0u);
    auto info = f.cache->NodeInfoFor("node-1");
    // NodeInfoFor gives null when the aggregate was dropped: forgetting the sole pod of a node
    // without a node object erases the entry, as in the rejected case.
    EXPECT_EQ(info != nullptr && !info->Pods().empty(), c.in_cache);
  }
}

TEST(Scheduler, BindsWithTheBindingRecordAndStartsTheExpiry) {
  Fixture f;
  f.pods.push_back(Pod("p"));
  {
    auto s = f.Make();
    EXPECT_TRUE(s->ScheduleOne());
    EXPECT_FALSE(s->ScheduleOne()) << "no more pods";
  }
  base::MutexLock l(f.binder->mu);
  ASSERT_EQ(f.binder->bindings.size(), 1u);
  const auto& b = f.binder->bindings[0];
  EXPECT_EQ(b.ObjectMeta.Namespace, "ns");
  EXPECT_EQ(b.ObjectMeta.Name, "p");
  EXPECT_EQ(b.ObjectMeta.UID, "uid-p");
  EXPECT_EQ(b.Target.Kind, "Node");
  EXPECT_EQ(b.Target.Name, "node-1");
  EXPECT_TRUE(b.TypeMeta.Kind.empty());
  // Binding finished: unconfirmed, the pod expires after the time-to-live.
  EXPECT_TRUE(f.cache->IsAssumed("ns/p"));
  // 24 * 365 * 60 hours is 60 years of 365 days from the clock's zero, taken to lie past the
  // deadline of 30 seconds after the fake clock's now.
  f.cache->CleanupAssumedPods(base::clock::Time(std::chrono::hours(24 * 365 * 60)));
  EXPECT_FALSE(f.cache->IsAssumed("ns/p"));
}

// A binder the API server holds up: every binding waits until released.
struct HeldBinder : Binder {
  base::Notification release;
  base::Mutex mu;
  int in_flight GUARDED_BY(mu) = 0;
  int most GUARDED_BY(mu) = 0;
  int bound GUARDED_BY(mu) = 0;
  base::Status Bind(const v1::Binding&) override {
    {
      // The lock is let go before the wait; held across it, a second binding would block on mu and
      // most would stay at 1.
      base::MutexLock l(mu);
      most = std::max(most, ++in_flight);
    }
    release.Wait();
    base::MutexLock l(mu);
    --in_flight;
    ++bound;
    return base::OkStatus();
  }
};

// Linux lists one directory per thread under /proc/self/task, so the number of entries is the
// thread count.
size_t ThreadsOfThisProcess() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                           std::filesystem::directory_iterator()));
}

TEST(Scheduler, BindingsHeldUpQueueForABoundedPoolInsteadOfAThreadEach) {
  // Four times the 16 threads of the pool: with 16 bindings waiting in Bind, the other 48 have to
  // queue.
  constexpr int kPods = 64;
  Fixture f;
  auto held = std::make_shared<HeldBinder>();
  f.other_binder = held;
  for (int i = 0; i < kPods; ++i) f.pods.push_back(Pod("p-" + std::to_string(i)));
  {
    auto s = f.Make();
    const size_t before = ThreadsOfThisProcess();
    // Returns while no binding is answered. The queue has room for all 64; a refused submit would
    // bind on this thread and wait for a release that comes later below.
    for (int i = 0; i < kPods; ++i) ASSERT_TRUE(s->ScheduleOne());
    const size_t grown = ThreadsOfThisProcess() - before;
    EXPECT_LE(grown, 16u) << "threads started for " << kPods << " bindings waiting on the server";
    // Has to come before the scope ends, since the scheduler's destructor waits for the held
    // bindings.
    held->release.Notify();
  }  // runs what is queued
  base::MutexLock l(held->mu);
  EXPECT_EQ(held->bound, kPods);
  EXPECT_LE(held->most, 16);
}

TEST(Scheduler, RunDoesNotScheduleWhenStoppedBeforeTheCacheSynced) {
  Fixture f;
  f.pods.push_back(Pod("p"));
  // Two callbacks suffice: Run returns before it starts the loop, and the members left null are
  // not called.
  Config c;
  c.WaitForCacheSync = [] { return false; };
  c.NextPod = [&]() -> PodRef {
    ADD_FAILURE() << "scheduled before sync";
    return nullptr;
  };
  Scheduler s(std::move(c));
  EXPECT_FALSE(s.Run());
}

}  // namespace
}  // namespace unicorv::plugin::pkg::scheduler
