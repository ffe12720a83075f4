#include "pkg/corvlet/util/execbound/execbound.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace unicorv::pkg::corvlet::util::execbound {
namespace {

constexpr auto kWait = std::chrono::seconds(30);

// Holds every command until released, when `hold` is set.
class HoldingRunner : public container::ContainerCommandRunner {
 public:
  explicit HoldingRunner(bool hold) : hold_(hold) {}
  container::CommandOutput RunInContainer(const container::ContainerID&, const std::vector<std::string>&,
                                          container::Duration) override {
    base::MutexLock l(mu_);
    ++calls_;
    cv_.NotifyAll();
    cv_.Wait(l, [&]() REQUIRES(mu_) { return !hold_; });
    return {"done", {}};
  }
  void Release() {
    base::MutexLock l(mu_);
    hold_ = false;
    cv_.NotifyAll();
  }
  bool WaitCalls(size_t n) {
    base::MutexLock l(mu_);
    return cv_.WaitFor(l, kWait, [&]() REQUIRES(mu_) { return calls_ >= n; });
  }
  size_t Calls() {
    base::MutexLock l(mu_);
    return calls_;
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  bool hold_ GUARDED_BY(mu_);
  size_t calls_ GUARDED_BY(mu_) = 0;
};

// Hung commands hold at most the pool's budget of threads; the calls past
// it queue, time out like the others, and never start once their callers
// are gone.
TEST(RunInContainerWithin, CallsPastTheBudgetQueueAndThoseTimedOutInTheQueueNeverRun) {
  const size_t budget = CommandPoolBudget();
  auto hung = std::make_shared<HoldingRunner>(true);
  std::vector<container::CommandOutput> out(budget + 3);
  std::vector<std::thread> callers;
  for (size_t i = 0; i < out.size(); ++i) {
    callers.emplace_back([&, i] {
      out[i] = RunInContainerWithin(hung, {"test", "c"}, {"sleep", "1000"}, std::chrono::seconds(2));
    });
  }
  ASSERT_TRUE(hung->WaitCalls(budget));
  EXPECT_LE(CommandPool().threads(), budget);
  for (auto& t : callers) t.join();
  // Those that ran time out; those that never got a thread say so, which
  // is no verdict on their container.
  size_t timed_out = 0, not_started = 0;
  for (const auto& o : out) {
    if (base::Is(o.Err.status, kErrCommandTimedOut)) {
      ++timed_out;
      EXPECT_EQ(o.Err.status.message(), "command \"sleep 1000\" timed out after 2s");
    } else {
      ++not_started;
      EXPECT_TRUE(base::Is(o.Err.status, kErrCommandNotStarted)) << o.Err.status.message();
      EXPECT_EQ(o.Err.status.message(), "command \"sleep 1000\" not started within 2s: every command thread was busy");
    }
  }
  EXPECT_EQ(timed_out, budget);
  EXPECT_EQ(not_started, 3u);
  hung->Release();
  // Behind the three abandoned calls in the queue, a new one runs.
  auto quick = std::make_shared<HoldingRunner>(false);
  auto r = RunInContainerWithin(quick, {"test", "c"}, {"true"}, std::chrono::seconds(30));
  EXPECT_TRUE(r.Err.status.ok()) << r.Err.status.message();
  EXPECT_EQ(r.Output, "done");
  EXPECT_EQ(hung->Calls(), budget);
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::util::execbound
