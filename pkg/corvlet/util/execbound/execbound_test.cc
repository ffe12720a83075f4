#include "pkg/corvlet/util/execbound/execbound.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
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
  container::CommandOutput RunInContainer(const container::ContainerID& id, const std::vector<std::string>&,
                                          container::Duration) override {
    base::MutexLock l(mu_);
    ++calls_;
    ++calls_of_[id.ID];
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
  size_t CallsOf(const std::string& id) {
    base::MutexLock l(mu_);
    return calls_of_[id];
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  bool hold_ GUARDED_BY(mu_);
  size_t calls_ GUARDED_BY(mu_) = 0;
  std::map<std::string, size_t> calls_of_ GUARDED_BY(mu_);
};

const base::ShareOwner kSystem{.name = "corv-system", .reserved = true};

// Hung commands hold at most the pool's budget of threads; the calls past
// it wait, time out like the others, and never start once their callers
// are gone.
TEST(RunInContainerWithin, CallsPastTheBudgetWaitAndThoseTimedOutWaitingNeverRun) {
  const size_t budget = CommandPoolBudget();
  auto hung = std::make_shared<HoldingRunner>(true);
  std::vector<container::CommandOutput> out(budget + 3);
  std::vector<std::thread> callers;
  for (size_t i = 0; i < out.size(); ++i) {
    callers.emplace_back([&, i] {
      out[i] = RunInContainerWithin(hung, {"test", "c"}, {"sleep", "1000"}, std::chrono::seconds(2), kSystem);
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
      EXPECT_EQ(o.Err.status.message(),
                "command \"sleep 1000\" not started within 2s: every command thread it may use was busy");
    }
  }
  EXPECT_EQ(timed_out, budget);
  EXPECT_EQ(not_started, 3u);
  hung->Release();
  // Behind the three abandoned calls, a new one runs.
  auto quick = std::make_shared<HoldingRunner>(false);
  auto r = RunInContainerWithin(quick, {"test", "c"}, {"true"}, std::chrono::seconds(30), kSystem);
  EXPECT_TRUE(r.Err.status.ok()) << r.Err.status.message();
  EXPECT_EQ(r.Output, "done");
  EXPECT_EQ(hung->Calls(), budget);
}

// Ten namespaces whose commands hang, each asking for more than its share,
// leave the cluster's own pods and an eleventh namespace their commands;
// none of the ten holds more than its share, nor all of them more than
// what those without the reserve share.
TEST(RunInContainerWithin, TenNamespacesPastTheirSharesLeaveOthersTheirCommands) {
  const base::ShareBounds b = CommandShareBounds();
  ASSERT_GT(b.reserve, 0u);
  ASSERT_GT(b.per_owner, 0u);
  auto hung = std::make_shared<HoldingRunner>(true);
  constexpr size_t kNamespaces = 10;
  const size_t each = b.per_owner + 2;
  std::vector<std::thread> callers;
  for (size_t n = 0; n < kNamespaces; ++n) {
    for (size_t i = 0; i < each; ++i) {
      callers.emplace_back([&, n] {
        RunInContainerWithin(hung, {"test", "ns" + std::to_string(n)}, {"sleep", "1000"}, std::chrono::seconds(3),
                             {.name = "ns" + std::to_string(n)});
      });
    }
  }
  // What the ten may hold: ten shares, within the users' part.
  const size_t users_part = b.total - b.reserve;
  ASSERT_TRUE(hung->WaitCalls(std::min(kNamespaces * b.per_owner, users_part - b.small_room)));
  auto quick = std::make_shared<HoldingRunner>(false);
  for (const base::ShareOwner& who : {base::ShareOwner{.name = "eleventh"}, kSystem}) {
    auto r = RunInContainerWithin(quick, {"test", who.name}, {"true"}, std::chrono::seconds(2), who);
    EXPECT_TRUE(r.Err.status.ok()) << who.name << ": " << r.Err.status.message();
  }
  EXPECT_LT(hung->Calls(), users_part);
  for (size_t n = 0; n < kNamespaces; ++n) {
    EXPECT_LE(hung->CallsOf("ns" + std::to_string(n)), b.per_owner) << n;
  }
  hung->Release();
  for (auto& t : callers) t.join();
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::util::execbound
