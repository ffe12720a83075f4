#include "pkg/corvlet/prober/prober_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "base/mutex.h"
#include "base/testing/log_capture.h"

namespace unicorv::pkg::corvlet::prober {
namespace {

using results::Result;
using std::chrono::seconds;
constexpr auto kWait = std::chrono::seconds(30);

class FakeStatus : public StatusProvider {
 public:
  std::optional<v1::PodStatus> GetPodStatus(const std::string& uid) override {
    std::function<void(int)> hook;
    std::optional<v1::PodStatus> out;
    int n;
    {
      base::MutexLock l(mu_);
      n = ++gets_;
      hook = on_get_;
      auto it = statuses_.find(uid);
      if (it != statuses_.end()) out = it->second;
      cv_.NotifyAll();
    }
    if (hook) hook(n);
    return out;
  }
  void SetContainerReadiness(const std::string& pod_uid, const std::string& id, bool ready) override {
    base::MutexLock l(mu_);
    readiness_.push_back(pod_uid + "/" + id + "=" + (ready ? "true" : "false"));
    cv_.NotifyAll();
  }
  void Set(const std::string& uid, v1::PodStatus s) {
    base::MutexLock l(mu_);
    statuses_[uid] = std::move(s);
  }
  void OnGet(std::function<void(int)> f) {
    base::MutexLock l(mu_);
    on_get_ = std::move(f);
  }
  int Gets() {
    base::MutexLock l(mu_);
    return gets_;
  }
  // Waits for the pass that reads the status for the n-th time.
  void WaitForGets(int n) {
    base::MutexLock l(mu_);
    ASSERT_TRUE(cv_.WaitFor(l, kWait, [&]() REQUIRES(mu_) { return gets_ >= n; })) << "waited for status read " << n;
  }
  std::vector<std::string> WaitForReadiness(size_t n) {
    base::MutexLock l(mu_);
    EXPECT_TRUE(cv_.WaitFor(l, kWait, [&]() REQUIRES(mu_) { return readiness_.size() >= n; }))
        << "waited for " << n << " readiness updates";
    return readiness_;
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::map<std::string, v1::PodStatus> statuses_ GUARDED_BY(mu_);
  std::function<void(int)> on_get_ GUARDED_BY(mu_);
  int gets_ GUARDED_BY(mu_) = 0;
  std::vector<std::string> readiness_ GUARDED_BY(mu_);
};

// Answers from a script; Success once it runs out.
class ScriptedProber : public Prober {
 public:
  ProbeOutcome Probe(ProbeType, const v1::Pod&, const v1::PodStatus&, const v1::Container&,
                     const container::ContainerID& id) override {
    base::MutexLock l(mu_);
    probed_.push_back(id.ID);
    if (script_.empty()) return {Result::kSuccess, {}};
    ProbeOutcome o = script_.front();
    script_.pop_front();
    return o;
  }
  void Push(std::initializer_list<Result> rs) {
    base::MutexLock l(mu_);
    for (Result r : rs) script_.push_back({r, {}});
  }
  void PushError() {
    base::MutexLock l(mu_);
    script_.push_back({Result::kFailure, base::Unavailable("cannot run")});
  }
  std::vector<std::string> Probed() {
    base::MutexLock l(mu_);
    return probed_;
  }

 private:
  base::Mutex mu_;
  std::deque<ProbeOutcome> script_ GUARDED_BY(mu_);
  std::vector<std::string> probed_ GUARDED_BY(mu_);
};

struct Fixture {
  Fixture() {
    auto p = std::make_unique<ScriptedProber>();
    prober = p.get();
    ManagerOptions o;
    o.clock = &clock;
    o.jitter = [](base::clock::Duration) { return base::clock::Duration(0); };
    manager = std::make_unique<Manager>(status, liveness, std::move(p), o);
  }
  // One period on: a worker's next pass starts (and so its previous one ended).
  void Tick(int period_s = 1) {
    int n = status->Gets();
    clock.Step(seconds(period_s));
    status->WaitForGets(n + 1);
  }
  v1::PodStatus Running(const std::string& id, int started_ago_s = 100) {
    v1::PodStatus s;
    s.Phase = "Running";
    v1::ContainerStatus cs;
    cs.Name = "c";
    cs.ContainerID = "test://" + id;
    int64_t now = std::chrono::duration_cast<seconds>(clock.Now().time_since_epoch()).count();
    cs.State.Running = v1::ContainerStateRunning{machinery::apis::meta::v1::Time::Unix(now - started_ago_s, 0)};
    s.ContainerStatuses.push_back(cs);
    return s;
  }
  std::vector<results::Update> Drain(results::Manager& m) {
    std::vector<results::Update> out;
    while (auto u = m.TryNextUpdate()) out.push_back(*u);
    return out;
  }

  base::clock::FakeClock clock;
  std::shared_ptr<FakeStatus> status = std::make_shared<FakeStatus>();
  std::shared_ptr<results::Manager> liveness = std::make_shared<results::Manager>();
  ScriptedProber* prober;
  std::unique_ptr<Manager> manager;
};

v1::Pod PodWith(std::optional<v1::Probe> liveness, std::optional<v1::Probe> readiness, std::string policy = "Always") {
  v1::Pod pod;
  pod.ObjectMeta.Name = "p";
  pod.ObjectMeta.Namespace = "ns";
  pod.ObjectMeta.UID = "uid";
  pod.Spec.RestartPolicy = std::move(policy);
  v1::Container c;
  c.Name = "c";
  c.LivenessProbe = std::move(liveness);
  c.ReadinessProbe = std::move(readiness);
  pod.Spec.Containers.push_back(c);
  return pod;
}

v1::Probe Spec(int failure, int success, int initial_delay = 0) {
  v1::Probe p;
  p.PeriodSeconds = 1;
  p.TimeoutSeconds = 1;
  p.FailureThreshold = failure;
  p.SuccessThreshold = success;
  p.InitialDelaySeconds = initial_delay;
  return p;
}

const container::ContainerID kA{"test", "a"}, kB{"test", "b"};

TEST(ProbeWorkerTest, ANewContainerAfterALivenessFailureStartsCountingFromZero) {
  Fixture f;
  f.status->Set("uid", f.Running("a"));
  f.prober->Push({Result::kFailure, Result::kFailure, Result::kFailure, Result::kFailure});
  std::optional<Result> b_when_its_second_probe_starts;
  f.status->OnGet([&](int n) {
    if (n == 5) b_when_its_second_probe_starts = f.liveness->GetResult(kB);
  });
  f.manager->AddPod(PodWith(Spec(2, 1), std::nullopt));
  f.status->WaitForGets(1);  // pass 1: a's initial Success, first failure
  f.Tick();                  // pass 2: second failure, Failure published, on hold
  f.Tick();                  // pass 3: on hold, not probed
  f.status->Set("uid", f.Running("b"));
  f.Tick();  // pass 4: b is new: initial Success, first failure of b
  f.Tick();  // pass 5: second failure of b: now Failure
  f.Tick();
  EXPECT_EQ(b_when_its_second_probe_starts, std::optional<Result>(Result::kSuccess))
      << "the new container must not be failed by its first failure";
  EXPECT_EQ(f.prober->Probed(), (std::vector<std::string>{"a", "a", "b", "b"}));
  EXPECT_EQ(f.Drain(*f.liveness), (std::vector<results::Update>{{kA, Result::kSuccess, "uid"},
                                                                 {kA, Result::kFailure, "uid"},
                                                                 {kB, Result::kSuccess, "uid"},
                                                                 {kB, Result::kFailure, "uid"}}));
  EXPECT_FALSE(f.liveness->GetResult(kA).has_value());  // the old instance's entry is gone
}

TEST(ProbeWorkerTest, ThresholdsAndNoHoldForReadiness) {
  Fixture f;
  f.status->Set("uid", f.Running("a"));
  f.prober->Push({Result::kSuccess, Result::kSuccess, Result::kFailure, Result::kFailure, Result::kSuccess,
                  Result::kSuccess});
  f.manager->AddPod(PodWith(std::nullopt, Spec(2, 2)));
  f.status->WaitForGets(1);  // S: initial Failure stays
  f.Tick();                  // S S: Success
  f.Tick();                  // F
  f.Tick();                  // F F: Failure (and no hold)
  f.Tick();                  // S
  f.Tick();                  // S S: Success
  f.Tick();
  auto updates = f.Drain(f.manager->Readiness());
  std::vector<Result> got;
  for (const auto& u : updates) got.push_back(u.Result);
  EXPECT_EQ(got, (std::vector<Result>{Result::kFailure, Result::kSuccess, Result::kFailure, Result::kSuccess}));
}

TEST(ProbeWorkerTest, InitialDelayInWholeSecondsAndUnrunnableProbesPublishNothing) {
  Fixture f;
  f.status->Set("uid", f.Running("a", /*started_ago_s=*/0));
  f.prober->PushError();
  f.prober->Push({Result::kFailure});
  f.manager->AddPod(PodWith(Spec(1, 1, /*initial_delay=*/3), std::nullopt));
  f.status->WaitForGets(1);
  f.Tick();  // 1 s
  f.Tick();  // 2 s
  EXPECT_TRUE(f.prober->Probed().empty());
  f.Tick();  // 3 s: probed, but it could not be run
  f.Tick();  // probed: Failure
  f.Tick();
  EXPECT_EQ(f.prober->Probed().size(), 2u);
  auto updates = f.Drain(*f.liveness);
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[0].Result, Result::kSuccess);
  EXPECT_EQ(updates[1].Result, Result::kFailure);
}

// The initial delay counts whole seconds of the time since the start, not
// the difference of whole seconds: 0.9 s after a start across a second's
// boundary is no second yet, 1.1 s is one. Each case is one pass with the
// clock held still, the worker stopped and gone before the probes are counted.
TEST(ProbeWorkerTest, InitialDelayCountsTheFractionOfTheStart) {
  Fixture f;
  int64_t now_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(f.clock.Now().time_since_epoch()).count();
  const v1::Pod pod = PodWith(Spec(1, 1, /*initial_delay=*/1), std::nullopt);
  for (int64_t ago_ms : {900, 1100}) {
    v1::PodStatus running = f.Running("a");
    running.ContainerStatuses[0].State.Running->StartedAt =
        machinery::apis::meta::v1::Time::Unix(0, now_ns - ago_ms * 1'000'000);
    f.status->Set("uid", running);
    int gets = f.status->Gets();
    f.manager->AddPod(pod);
    f.status->WaitForGets(gets + 1);
    f.manager->RemovePod(pod);
    auto deadline = std::chrono::steady_clock::now() + kWait;
    while (f.manager->WorkerCountForTest() != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    ASSERT_EQ(f.manager->WorkerCountForTest(), 0u);
    EXPECT_EQ(f.prober->Probed().size(), ago_ms < 1000 ? 0u : 1u) << ago_ms << " ms after the start";
  }
}

TEST(ProbeWorkerTest, TerminatedContainerWithRestartPolicyNeverEndsTheWorker) {
  Fixture f;
  v1::PodStatus s = f.Running("a");
  f.status->Set("uid", s);
  f.manager->AddPod(PodWith(std::nullopt, Spec(1, 1), "Never"));
  f.status->WaitForGets(1);
  s.ContainerStatuses[0].State.Running.reset();
  s.ContainerStatuses[0].State.Terminated = v1::ContainerStateTerminated{};
  f.status->Set("uid", s);
  f.clock.Step(seconds(1));
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (f.manager->WorkerCountForTest() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_EQ(f.manager->WorkerCountForTest(), 0u) << "waited for the worker to end";
  EXPECT_FALSE(f.manager->Readiness().GetResult(kA).has_value());
}

// Blocks every command until the test ends.
class HangingRunner : public container::ContainerCommandRunner {
 public:
  container::CommandOutput RunInContainer(const container::ContainerID&, const std::vector<std::string>&,
                                          container::Duration) override {
    base::MutexLock l(mu_);
    ++calls_;
    cv_.Wait(l, [&]() REQUIRES(mu_) { return released_; });
    return {"", {}};
  }
  void Release() {
    base::MutexLock l(mu_);
    released_ = true;
    cv_.NotifyAll();
  }
  int Calls() {
    base::MutexLock l(mu_);
    return calls_;
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  int calls_ GUARDED_BY(mu_) = 0;
  bool released_ GUARDED_BY(mu_) = false;
};

TEST(ProbeWorkerTest, AHungExecProbeFailsAtItsTimeOutAndTheWorkerGoesOn) {
  base::clock::FakeClock clock;
  auto status = std::make_shared<FakeStatus>();
  auto liveness = std::make_shared<results::Manager>();
  auto runner = std::make_shared<HangingRunner>();
  ManagerOptions o;
  o.clock = &clock;
  o.jitter = [](base::clock::Duration) { return base::clock::Duration(0); };
  {
    Fixture f;  // for its pod status helper only
    status->Set("uid", f.Running("a"));
  }
  auto m = std::make_unique<Manager>(status, liveness, NewProber({runner, nullptr, nullptr, nullptr, nullptr, nullptr}), o);
  v1::Probe spec = Spec(2, 1);
  spec.Handler.Exec = v1::ExecAction{{"sleep", "1000"}};
  m->AddPod(PodWith(spec, std::nullopt));
  status->WaitForGets(1);  // first probe: hangs, fails after 1 s
  int n = status->Gets();
  clock.Step(std::chrono::seconds(1));
  status->WaitForGets(n + 1);  // the worker came back for the next tick
  n = status->Gets();
  clock.Step(std::chrono::seconds(1));
  status->WaitForGets(n + 1);  // the second time-out has been counted
  EXPECT_EQ(runner->Calls(), 2);
  std::vector<Result> got;
  while (auto u = liveness->TryNextUpdate()) got.push_back(u->Result);
  EXPECT_EQ(got, (std::vector<Result>{Result::kSuccess, Result::kFailure}));
  m.reset();
  runner->Release();
}

// Passes follow ticks that run from the worker's start: the first comes
// after the random delay, the next at the first tick, and a pass that
// outlasts ticks starts the next one as it ends, the missed ones dropped.
TEST(ProbeWorkerTest, PassesFollowTheTicksFromTheStart) {
  struct Case {
    const char* name;
    int period_s;
    int jitter_s;
    size_t slow_pass;  // this pass (1-based) lasts `slow_for_s`; 0: none
    int slow_for_s;
    std::vector<int64_t> at;  // when each pass starts, in seconds from the start
  } cases[] = {
      {"period 1, no delay", 1, 0, 0, 0, {0, 1, 2, 3}},
      {"period 3, delay 1: the second pass at the first tick", 3, 1, 0, 0, {1, 3, 6, 9}},
      {"period 10 (the default)", 10, 4, 0, 0, {4, 10, 20}},
      {"a pass over one tick: the next at its end", 2, 0, 2, 3, {0, 2, 5, 6}},
      {"a pass over three ticks: one held, two dropped", 2, 0, 1, 7, {0, 7, 8, 10}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::clock::FakeClock clock;
    auto start = clock.Now();
    auto elapsed = [&] { return std::chrono::duration_cast<seconds>(clock.Now() - start).count(); };
    auto status = std::make_shared<FakeStatus>();
    {
      Fixture f;
      status->Set("uid", f.Running("a"));
    }
    // A pass is seen at its status read; the slow one moves the clock on
    // while it runs, as a probe that takes that long would.
    base::Mutex mu;
    base::CondVar seen;
    std::vector<int64_t> at;
    status->OnGet([&](int) {
      base::MutexLock l(mu);
      at.push_back(elapsed());
      if (at.size() == c.slow_pass) clock.Step(seconds(c.slow_for_s));
      seen.NotifyAll();
    });
    ManagerOptions o;
    o.clock = &clock;
    int jitter = c.jitter_s;
    o.jitter = [jitter](base::clock::Duration) { return base::clock::Duration(seconds(jitter)); };
    Manager m(status, std::make_shared<results::Manager>(), std::make_unique<ScriptedProber>(), o);
    v1::Probe spec = Spec(1, 1);
    spec.PeriodSeconds = c.period_s;
    m.AddPod(PodWith(spec, std::nullopt));
    for (size_t i = 0; i < c.at.size(); ++i) {
      // Second by second up to each pass's start, each step once the
      // worker is between passes, its timer armed.
      while (elapsed() < c.at[i]) {
        auto deadline = std::chrono::steady_clock::now() + kWait;
        while (clock.Waiters() == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        ASSERT_EQ(clock.Waiters(), 1u) << "waited for the worker's timer";
        clock.Step(seconds(1));
      }
      base::MutexLock l(mu);
      ASSERT_TRUE(seen.WaitFor(l, kWait, [&] { return at.size() > i; })) << "waited for pass " << i + 1;
    }
    m.RemovePod(PodWith(spec, std::nullopt));
    base::MutexLock l(mu);
    EXPECT_EQ(at, c.at);
  }
}

// Holds every probe until opened; Success.
class GatedProber : public Prober {
 public:
  std::atomic<bool>* returned_out = nullptr;  // outlives the prober, which goes with its manager

  ProbeOutcome Probe(ProbeType, const v1::Pod&, const v1::PodStatus&, const v1::Container&,
                     const container::ContainerID&) override {
    base::MutexLock l(mu_);
    ++in_flight_;
    ++probed_;
    max_in_flight_ = std::max(max_in_flight_, in_flight_);
    cv_.NotifyAll();
    cv_.Wait(l, [&]() REQUIRES(mu_) { return open_; });
    --in_flight_;
    if (returned_out) *returned_out = true;
    cv_.NotifyAll();
    return {Result::kSuccess, {}};
  }
  void Open() {
    base::MutexLock l(mu_);
    open_ = true;
    cv_.NotifyAll();
  }
  void Close() {
    base::MutexLock l(mu_);
    open_ = false;
  }
  void WaitInFlight(int n) {
    base::MutexLock l(mu_);
    ASSERT_TRUE(cv_.WaitFor(l, kWait, [&]() REQUIRES(mu_) { return in_flight_ >= n; })) << "waited for " << n;
  }
  void WaitProbed(int n) {
    base::MutexLock l(mu_);
    ASSERT_TRUE(cv_.WaitFor(l, kWait, [&]() REQUIRES(mu_) { return probed_ >= n; })) << "waited for " << n;
  }
  int MaxInFlight() {
    base::MutexLock l(mu_);
    return max_in_flight_;
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  bool open_ GUARDED_BY(mu_) = false;
  int in_flight_ GUARDED_BY(mu_) = 0;
  int max_in_flight_ GUARDED_BY(mu_) = 0;
  int probed_ GUARDED_BY(mu_) = 0;
};

v1::Pod NumberedPod(int i) {
  v1::Pod pod = PodWith(Spec(1, 1), Spec(1, 1));
  pod.ObjectMeta.UID = "uid" + std::to_string(i);
  return pod;
}

// Workers take no thread of their own: with two threads in the pool, forty
// workers probing at once run two passes at a time and queue the others.
TEST(ProbeManagerTest, WorkersShareTheFixedBudgetOfThePool) {
  base::WorkerPool pool({.keep = 0, .max_threads = 2});
  base::clock::FakeClock clock;
  auto status = std::make_shared<FakeStatus>();
  {
    Fixture f;
    for (int i = 0; i < 20; ++i) status->Set("uid" + std::to_string(i), f.Running("a" + std::to_string(i)));
  }
  auto p = std::make_unique<GatedProber>();
  GatedProber* prober = p.get();
  ManagerOptions o;
  o.clock = &clock;
  o.jitter = [](base::clock::Duration) { return base::clock::Duration(0); };
  o.pool = &pool;
  {
    Manager m(status, std::make_shared<results::Manager>(), std::move(p), o);
    m.Start();  // drains the readiness updates, forty of them
    for (int i = 0; i < 20; ++i) m.AddPod(NumberedPod(i));
    EXPECT_EQ(m.WorkerCountForTest(), 40u);
    prober->WaitInFlight(2);
    EXPECT_EQ(pool.threads(), 2u);
    EXPECT_EQ(pool.queued(), 38u) << "passes past the budget queue";
    prober->Open();
    prober->WaitProbed(40);
    EXPECT_EQ(prober->MaxInFlight(), 2);
    EXPECT_LE(pool.threads(), 2u);
  }  // the destructor stops the forty workers and waits for them
}

// Holds the probes of namespaces named "hog-..." until opened, counting
// those under way by namespace; Success for the rest at once.
class HoggedProber : public Prober {
 public:
  ProbeOutcome Probe(ProbeType, const v1::Pod& pod, const v1::PodStatus&, const v1::Container&,
                     const container::ContainerID&) override {
    const std::string& ns = pod.ObjectMeta.Namespace;
    if (!ns.starts_with("hog-")) return {Result::kSuccess, {}};
    base::MutexLock l(mu_);
    const int now = ++in_flight_[ns];
    most_[ns] = std::max(most_[ns], now);
    ++total_;
    cv_.NotifyAll();
    cv_.Wait(l, [&]() REQUIRES(mu_) { return open_; });
    --in_flight_[ns];
    --total_;
    return {Result::kSuccess, {}};
  }
  void Open() {
    base::MutexLock l(mu_);
    open_ = true;
    cv_.NotifyAll();
  }
  void WaitTotal(int n) {
    base::MutexLock l(mu_);
    ASSERT_TRUE(cv_.WaitFor(l, kWait, [&]() REQUIRES(mu_) { return total_ >= n; })) << "waited for " << n;
  }
  int Total() {
    base::MutexLock l(mu_);
    return total_;
  }
  int Most(const std::string& ns) {
    base::MutexLock l(mu_);
    return most_[ns];
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  bool open_ GUARDED_BY(mu_) = false;
  int total_ GUARDED_BY(mu_) = 0;
  std::map<std::string, int> in_flight_ GUARDED_BY(mu_), most_ GUARDED_BY(mu_);
};

// Ten namespaces whose probes hang, each with more of them than its share,
// leave an eleventh namespace's and the cluster's own pods their probes:
// the passes past a share skip their ticks instead of holding the pool.
TEST(ProbeManagerTest, TenNamespacesHangingProbesLeaveOthersTheirProbes) {
  const base::ShareBounds b = ProbeShareBounds();
  ASSERT_GT(b.per_owner, 0u);
  base::WorkerPool pool({.keep = 0, .max_threads = ProbePoolBudget()});
  base::clock::FakeClock clock;
  auto status = std::make_shared<FakeStatus>();
  auto p = std::make_unique<HoggedProber>();
  HoggedProber* prober = p.get();
  ManagerOptions o;
  o.clock = &clock;
  o.jitter = [](base::clock::Duration) { return base::clock::Duration(0); };
  o.pool = &pool;
  o.places = base::Shares::New(b);
  auto pod = [&](const std::string& ns, int i) {
    v1::Pod pod = PodWith(std::nullopt, Spec(1, 1));
    pod.ObjectMeta.Namespace = ns;
    pod.ObjectMeta.UID = ns + "-" + std::to_string(i);
    Fixture f;
    status->Set(pod.ObjectMeta.UID, f.Running(pod.ObjectMeta.UID));
    return pod;
  };
  constexpr int kHogs = 10;
  const int each = static_cast<int>(b.per_owner) + 2;
  {
    Manager m(status, std::make_shared<results::Manager>(), std::move(p), o);
    m.Start();  // drains the readiness updates
    for (int n = 0; n < kHogs; ++n) {
      for (int i = 0; i < each; ++i) m.AddPod(pod("hog-" + std::to_string(n), i));
    }
    // What ten namespaces holding a lot may fill at the least.
    const size_t users_part = b.total - b.reserve;
    prober->WaitTotal(static_cast<int>(std::min<size_t>(kHogs * b.per_owner, users_part - b.small_room)));
    for (const std::string ns : {"eleventh", "corv-system"}) {
      m.AddPod(pod(ns, 0));
      const container::ContainerID id{"test", ns + "-0"};
      auto deadline = std::chrono::steady_clock::now() + kWait;
      while (m.Readiness().GetResult(id) != std::optional<Result>(Result::kSuccess) &&
             std::chrono::steady_clock::now() < deadline) {
        clock.Step(seconds(1));  // the next tick, should the first have found no room
        std::this_thread::yield();
      }
      EXPECT_EQ(m.Readiness().GetResult(id), std::optional<Result>(Result::kSuccess)) << ns;
    }
    EXPECT_LT(prober->Total(), static_cast<int>(users_part));
    for (int n = 0; n < kHogs; ++n) {
      EXPECT_LE(prober->Most("hog-" + std::to_string(n)), static_cast<int>(b.per_owner)) << n;
    }
    prober->Open();
  }
}

// A stop never waits for a pass under way; the worker ends, and leaves the
// map and the results, as the pass ends. The destructor waits for that.
TEST(ProbeManagerTest, AStopDuringAProbeEndsTheWorkerWhenTheProbeReturns) {
  base::clock::FakeClock clock;
  auto status = std::make_shared<FakeStatus>();
  {
    Fixture f;
    status->Set("uid0", f.Running("a"));
    status->Set("uid1", f.Running("b"));
  }
  auto p = std::make_unique<GatedProber>();
  GatedProber* prober = p.get();
  ManagerOptions o;
  o.clock = &clock;
  o.jitter = [](base::clock::Duration) { return base::clock::Duration(0); };
  auto m = std::make_unique<Manager>(status, std::make_shared<results::Manager>(), std::move(p), o);
  auto readiness_only = [](int i) {
    v1::Pod pod = NumberedPod(i);
    pod.Spec.Containers[0].LivenessProbe.reset();
    return pod;
  };

  m->AddPod(readiness_only(0));
  prober->WaitInFlight(1);
  EXPECT_EQ(m->Readiness().GetResult(kA), std::optional<Result>(Result::kFailure));  // the initial value
  m->RemovePod(readiness_only(0));  // returns with the probe still held
  m->CleanupPods({});
  EXPECT_EQ(m->WorkerCountForTest(), 1u);
  clock.Step(seconds(5));  // ticks meanwhile start nothing more
  prober->Open();
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (m->WorkerCountForTest() != 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(m->WorkerCountForTest(), 0u) << "waited for the worker to end";
  EXPECT_FALSE(m->Readiness().GetResult(kA).has_value());

  EXPECT_EQ(prober->MaxInFlight(), 1);

  std::atomic<bool> returned{false}, returned_first{false};
  prober->Close();
  prober->returned_out = &returned;
  m->AddPod(readiness_only(1));
  prober->WaitInFlight(1);
  std::thread destroy([&] {
    m.reset();
    returned_first = returned.load();
  });
  prober->Open();
  destroy.join();
  EXPECT_TRUE(returned_first) << "the destructor returned before the probe under way";
}

TEST(ProbeManagerTest, WorkersPerProbeAndDuplicates) {
  Fixture f;
  v1::Pod pod = PodWith(Spec(1, 1), Spec(1, 1));
  f.manager->AddPod(pod);
  EXPECT_EQ(f.manager->WorkerCountForTest(), 2u);
  {
    base::testing::LogCapture logs;
    f.manager->AddPod(pod);  // logged, nothing started
    EXPECT_TRUE(logs.Has("Readiness probe already exists! p_ns(uid) - c")) << ::testing::PrintToString(logs.Lines());
  }
  EXPECT_EQ(f.manager->WorkerCountForTest(), 2u);
  f.manager->CleanupPods({pod});
  EXPECT_EQ(f.manager->WorkerCountForTest(), 2u);
  // The first container with a probe has a liveness probe only: its
  // message ends the call before the second container's worker.
  v1::Pod live_first = PodWith(Spec(1, 1), std::nullopt);
  live_first.ObjectMeta.UID = "uid2";
  v1::Container second;
  second.Name = "d";
  second.ReadinessProbe = Spec(1, 1);
  f.manager->AddPod(live_first);
  live_first.Spec.Containers.push_back(second);
  {
    base::testing::LogCapture logs;
    f.manager->AddPod(live_first);
    EXPECT_TRUE(logs.Has("Liveness probe already exists! p_ns(uid2) - c")) << ::testing::PrintToString(logs.Lines());
  }
  EXPECT_FALSE(f.manager->HasWorker("uid2", "d", ProbeType::kReadiness));
  f.manager->RemovePod(live_first);
  f.manager->RemovePod(pod);
  auto deadline = std::chrono::steady_clock::now() + kWait;
  while (f.manager->WorkerCountForTest() != 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_EQ(f.manager->WorkerCountForTest(), 0u) << "waited for the workers to end";
}

// A running container whose readiness worker has no verdict yet is not ready.
TEST(ProbeManagerTest, NotReadyBeforeTheFirstReadinessVerdict) {
  Fixture f;
  f.manager->AddPod(PodWith(std::nullopt, Spec(1, 1)));  // no pod status: the worker waits
  f.status->WaitForGets(1);
  v1::PodStatus s = f.Running("a");
  f.manager->UpdatePodStatus("uid", s);
  EXPECT_FALSE(f.manager->Readiness().GetResult(kA).has_value());
  EXPECT_FALSE(s.ContainerStatuses[0].Ready);
}

TEST(ProbeManagerTest, ReadinessReachesTheStatusManagerAndReadyFlags) {
  Fixture f;
  f.manager->Start();
  f.status->Set("uid", f.Running("a"));
  v1::Pod pod = PodWith(std::nullopt, Spec(1, 1));
  v1::Container plain;
  plain.Name = "plain";
  pod.Spec.Containers.push_back(plain);
  f.manager->AddPod(pod);
  auto updates = f.status->WaitForReadiness(2);  // the initial Failure, then the probe's Success
  EXPECT_EQ(updates[0], "uid/test://a=false");
  EXPECT_EQ(updates[1], "uid/test://a=true");

  v1::PodStatus s = f.Running("a");
  v1::ContainerStatus plain_status = s.ContainerStatuses[0];
  plain_status.Name = "plain";
  plain_status.ContainerID = "test://p";
  v1::ContainerStatus waiting;
  waiting.Name = "waiting";
  s.ContainerStatuses.push_back(plain_status);
  s.ContainerStatuses.push_back(waiting);
  v1::ContainerStatus init_ok, init_bad;
  init_ok.State.Terminated = v1::ContainerStateTerminated{};
  init_bad.State.Terminated = v1::ContainerStateTerminated{};
  init_bad.State.Terminated->ExitCode = 1;
  s.InitContainerStatuses = {init_ok, init_bad};
  f.manager->UpdatePodStatus("uid", s);
  EXPECT_TRUE(s.ContainerStatuses[0].Ready);   // probed: Success
  EXPECT_TRUE(s.ContainerStatuses[1].Ready);   // no readiness probe
  EXPECT_FALSE(s.ContainerStatuses[2].Ready);  // not running
  EXPECT_TRUE(s.InitContainerStatuses[0].Ready);
  EXPECT_FALSE(s.InitContainerStatuses[1].Ready);
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::prober
