#include "pkg/controller/node/timed_workers.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/status.h"
#include "base/testing/log_capture.h"
#include "machinery/apis/meta/v1/time.h"

namespace unicorv::pkg::controller::node {
namespace {

using namespace std::chrono_literals;
namespace clock = ::unicorv::base::clock;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;

// Counts runs per key; fails the first `fail` runs of each.
class Work {
 public:
  explicit Work(int fail = 0) : fail_(fail) {}
  WorkFunc Func() {
    return [this](const WorkArgs& a, int attempt) -> Error {
      base::MutexLock l(mu_);
      ++runs_[a.Key()];
      attempts_.push_back(attempt);
      changed_.NotifyAll();
      if (runs_[a.Key()] <= fail_) return Error(base::Unavailable("down"));
      return {};
    };
  }
  void WaitRuns(const std::string& key, int n) {
    base::MutexLock l(mu_);
    changed_.Wait(l, [&]() REQUIRES(mu_) { return runs_[key] >= n; });
  }
  int Runs(const std::string& key) {
    base::MutexLock l(mu_);
    return runs_[key];
  }
  std::vector<int> Attempts() {
    base::MutexLock l(mu_);
    return attempts_;
  }

 private:
  const int fail_;
  base::Mutex mu_;
  base::CondVar changed_;
  std::map<std::string, int> runs_ GUARDED_BY(mu_);
  std::vector<int> attempts_ GUARDED_BY(mu_);
};

// Counts runs; each run waits until the gate is open.
class Gate {
 public:
  WorkFunc Func() {
    return [this](const WorkArgs& a, int) -> Error {
      base::MutexLock l(mu_);
      ++runs_;
      ++keys_[a.Key()];
      changed_.NotifyAll();
      changed_.Wait(l, [&]() REQUIRES(mu_) { return open_; });
      return {};
    };
  }
  void WaitRuns(int n) {
    base::MutexLock l(mu_);
    changed_.Wait(l, [&]() REQUIRES(mu_) { return runs_ >= n; });
  }
  int Runs() {
    base::MutexLock l(mu_);
    return runs_;
  }
  std::map<std::string, int> Keys() {
    base::MutexLock l(mu_);
    return keys_;
  }
  void Open() {
    base::MutexLock l(mu_);
    open_ = true;
    changed_.NotifyAll();
  }

 private:
  base::Mutex mu_;
  base::CondVar changed_;
  int runs_ GUARDED_BY(mu_) = 0;
  std::map<std::string, int> keys_ GUARDED_BY(mu_);
  bool open_ GUARDED_BY(mu_) = false;
};

// The queue's bookkeeping after a run happens after the work returns; wait
// for it by the state it leaves.
template <typename F>
void Eventually(F f) {
  auto& real = clock::RealClock::Get();
  auto deadline = real.SteadyNow() + 60s;
  while (!f() && real.SteadyNow() < deadline) std::this_thread::yield();
  ASSERT_TRUE(f());
}

TEST(TimedWorkerQueue, ImmediateWorkRunsAndItsKeyStays) {
  clock::FakeClock clk;
  Work w;
  TimedWorkerQueue q(w.Func(), &clk);
  WorkArgs a{"ns", "p"};
  q.AddWork(a, clk.Now(), clk.Now());
  w.WaitRuns("ns/p", 1);
  Eventually([&] { return q.Running() == 0; });
  EXPECT_FALSE(q.GetWorkerUnsafe("ns/p"));
  q.AddWork(a, clk.Now(), clk.Now());  // done: skipped
  EXPECT_FALSE(q.CancelWork("ns/p"));  // present without a worker
  q.AddWork(a, clk.Now(), clk.Now());
  w.WaitRuns("ns/p", 2);
}

TEST(TimedWorkerQueue, ArmedWorkFiresAfterFireMinusCreated) {
  clock::FakeClock clk;
  Work w;
  TimedWorkerQueue q(w.Func(), &clk);
  // Created in the past: the delay still counts from now.
  q.AddWork({"ns", "p"}, clk.Now() - 100s, clk.Now() - 90s);
  auto armed = q.GetWorkerUnsafe("ns/p");
  ASSERT_TRUE(armed);
  base::testing::LogCapture log;
  q.AddWork({"ns", "p"}, clk.Now(), clk.Now());  // armed: skipped, first time stays
  EXPECT_TRUE(log.Has("Trying to add already existing work for &{NamespacedName:ns/p}. Skipping."));
  EXPECT_EQ(q.GetWorkerUnsafe("ns/p")->FireAt, armed->FireAt);
  clk.Step(9s);
  EXPECT_EQ(w.Runs("ns/p"), 0);
  clk.Step(1s);
  w.WaitRuns("ns/p", 1);
  Eventually([&] { return q.Running() == 0; });
  EXPECT_FALSE(q.GetWorkerUnsafe("ns/p"));
}

TEST(TimedWorkerQueue, CancelStopsArmedWork) {
  clock::FakeClock clk;
  Work w;
  TimedWorkerQueue q(w.Func(), &clk);
  // The times are told as times.
  auto text = [](clock::Time t) {
    return metav1::Time::Unix(0, std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count())
        .String();
  };
  base::testing::ScopedVerbosity v4(4);
  base::testing::LogCapture log;
  q.AddWork({"ns", "p"}, clk.Now(), clk.Now() + 10s);
  EXPECT_TRUE(q.CancelWork("ns/p"));
  EXPECT_TRUE(log.Has("Adding TimedWorkerQueue item ns/p at " + text(clk.Now()) + " to be fired at " +
                      text(clk.Now() + 10s)))
      << ::testing::PrintToString(log.Lines());
  EXPECT_TRUE(log.Has("Cancelling TimedWorkerQueue item ns/p at " + text(clk.Now())));
  EXPECT_FALSE(q.CancelWork("ns/p"));
  clk.Step(20s);
  EXPECT_EQ(w.Runs("ns/p"), 0);
}

TEST(TimedWorkerQueue, FailedWorkIsArmedAgainWithBackoff) {
  clock::FakeClock clk;
  Work w(/*fail=*/2);
  TimedWorkerQueue q(w.Func(), &clk, RetryBackoff{1s, 10s});
  q.AddWork({"ns", "p"}, clk.Now(), clk.Now());
  w.WaitRuns("ns/p", 1);
  Eventually([&] { return q.GetWorkerUnsafe("ns/p").has_value(); });
  q.AddWork({"ns", "p"}, clk.Now(), clk.Now());  // re-armed: not a second copy
  EXPECT_EQ(q.GetWorkerUnsafe("ns/p")->FireAt - q.GetWorkerUnsafe("ns/p")->CreatedAt, 1s);
  clk.Step(1s);
  w.WaitRuns("ns/p", 2);
  Eventually([&] {
    auto wk = q.GetWorkerUnsafe("ns/p");
    return wk && wk->FireAt - wk->CreatedAt == 2s;  // doubled
  });
  clk.Step(2s);
  w.WaitRuns("ns/p", 3);
  Eventually([&] { return q.Running() == 0; });
  EXPECT_FALSE(q.GetWorkerUnsafe("ns/p"));
  EXPECT_EQ(w.Attempts(), (std::vector<int>{0, 1, 2}));
  // A cancelled retry is not armed again.
  Work down(/*fail=*/100);
  TimedWorkerQueue q2(down.Func(), &clk, RetryBackoff{1s, 10s});
  q2.AddWork({"ns", "p"}, clk.Now(), clk.Now());
  down.WaitRuns("ns/p", 1);
  Eventually([&] { return q2.GetWorkerUnsafe("ns/p").has_value(); });
  EXPECT_TRUE(q2.CancelWork("ns/p"));
  clk.Step(1min);
  EXPECT_EQ(down.Runs("ns/p"), 1);
}


// A pod deleted while its deletion runs and created again on the tainted
// node is scheduled anew: the end of the earlier run keeps that schedule.
TEST(TimedWorkerQueue, WorkScheduledAnewWhileAnEarlierRunGoesOnKeepsItsTimer) {
  clock::FakeClock clk;
  Gate g;
  TimedWorkerQueue q(g.Func(), &clk);
  WorkArgs a{"ns", "p"};
  q.AddWork(a, clk.Now(), clk.Now());
  g.WaitRuns(1);
  q.CancelWork("ns/p");
  q.AddWork(a, clk.Now(), clk.Now() + 10s);
  g.Open();
  Eventually([&] { return q.Running() == 0; });
  auto armed = q.GetWorkerUnsafe("ns/p");
  ASSERT_TRUE(armed);
  EXPECT_EQ(armed->FireAt, clk.Now() + 10s);
  clk.Step(10s);
  g.WaitRuns(2);
  Eventually([&] { return q.Running() == 0; });
  EXPECT_FALSE(q.GetWorkerUnsafe("ns/p"));
}

// A node tainted NoExecute evicts its many pods at once, and as many again
// when their tolerations end together: the works wait for the pool's few
// threads, and one cancelled before its turn never runs.
TEST(TimedWorkerQueue, ManyWorksAtOnceWaitForThePoolsThreads) {
  clock::FakeClock clk;
  Gate g;
  constexpr size_t kBudget = 3;
  constexpr int kPods = 60;
  TimedWorkerQueue q(g.Func(), &clk, {}, kBudget);
  for (int i = 0; i < kPods; ++i) {
    q.AddWork({"now", std::to_string(i)}, clk.Now(), clk.Now());
    q.AddWork({"later", std::to_string(i)}, clk.Now(), clk.Now() + 30s);
  }
  clk.Step(30s);
  g.WaitRuns(kBudget);
  EXPECT_LE(q.Threads(), kBudget);
  EXPECT_EQ(g.Runs(), int(kBudget));  // the rest wait their turn
  // Toleration back before its turn: neither the queued nor the fired one runs.
  EXPECT_FALSE(q.CancelWork("now/" + std::to_string(kPods - 1)));
  EXPECT_TRUE(q.CancelWork("later/" + std::to_string(kPods - 1)));
  g.Open();
  Eventually([&] { return q.Running() == 0; });
  EXPECT_LE(q.Threads(), kBudget);
  auto keys = g.Keys();
  EXPECT_EQ(keys.size(), size_t(2 * kPods - 2));
  for (const auto& [key, n] : keys) EXPECT_EQ(n, 1) << key;
  EXPECT_FALSE(keys.count("now/" + std::to_string(kPods - 1)));
  EXPECT_FALSE(keys.count("later/" + std::to_string(kPods - 1)));
}

}  // namespace
}  // namespace unicorv::pkg::controller::node
