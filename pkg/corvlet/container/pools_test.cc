#include "pkg/corvlet/container/pools.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "pkg/api/types.h"
#include "pkg/corvlet/types/types.h"

namespace unicorv::pkg::corvlet::container {
namespace {

constexpr auto kWait = std::chrono::seconds(30);

// Hooks that hold their thread until released.
class Gate {
 public:
  std::function<void()> Hook() {
    return [this] {
      base::MutexLock l(mu_);
      ++running_;
      cv_.NotifyAll();
      cv_.Wait(l, [&]() REQUIRES(mu_) { return open_; });
      --running_;
      cv_.NotifyAll();
    };
  }
  void Open() {
    base::MutexLock l(mu_);
    open_ = true;
    cv_.NotifyAll();
  }
  bool WaitRunning(int n) {
    base::MutexLock l(mu_);
    return cv_.WaitFor(l, kWait, [&]() REQUIRES(mu_) { return running_ == n; });
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  bool open_ GUARDED_BY(mu_) = false;
  int running_ GUARDED_BY(mu_) = 0;
};

// Namespaces whose hooks hang, each submitting past its share, leave
// another namespace and the cluster's own pods a thread of the pool; what
// a namespace has no room for is left to its caller, not queued. Ten of
// them where the pool's shares leave room for ten and one more (the pool
// follows the cores: eight give six shared threads, so five there).
TEST(SubmitHook, NamespacesPastTheirSharesLeaveOthersTheirHooks) {
  const base::ShareBounds b = HookShareBounds();
  const size_t hogs = std::min<size_t>(10, (b.total - b.reserve - 1) / b.per_owner);
  ASSERT_GE(hogs, 1u);
  Gate gate;
  struct Opener {
    Gate& g;
    ~Opener() { g.Open(); }  // a failed assertion leaves no hook held
  } opener{gate};
  int taken = 0;
  for (size_t n = 0; n < hogs; ++n) {
    const base::ShareOwner ns{.name = "ns" + std::to_string(n)};
    int mine = 0;
    // As many as the pool has threads: past any share.
    for (size_t i = 0; i < HookPoolBudget(); ++i) mine += SubmitHook(ns, gate.Hook());
    EXPECT_GE(mine, 1) << n;
    EXPECT_LE(mine, static_cast<int>(std::max<size_t>(1, HookPoolBudget() / 8))) << n;
    taken += mine;
  }
  ASSERT_TRUE(gate.WaitRunning(taken));
  EXPECT_LE(static_cast<size_t>(taken), b.total - b.reserve);
  for (const base::ShareOwner& who : {base::ShareOwner{.name = "eleventh"},
                                      base::ShareOwner{.name = api::kNamespaceSystem, .reserved = true}}) {
    const bool placed = SubmitHook(who, gate.Hook());
    EXPECT_TRUE(placed) << who.name;
    taken += placed;
  }
  EXPECT_TRUE(gate.WaitRunning(taken));
  gate.Open();
  EXPECT_TRUE(gate.WaitRunning(0));
}

// The pool follows the cores the agent may run on: on however few, four
// namespaces each holding all the pool lets it leave a fifth namespace's
// hook a place and the cluster's own pods theirs. (On four or five cores
// the pool had three shared threads: three namespaces filled it.)
TEST(HookShareBounds, FourNamespacesAtTheirShareLeaveAFifthAPlaceOnAnyCores) {
  cpu_set_t mine;
  CPU_ZERO(&mine);
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &mine)) cpus.push_back(c);
  }
  struct Restore {
    cpu_set_t set;
    ~Restore() { (void)sched_setaffinity(0, sizeof set, &set); }
  } restore{mine};
  for (size_t n = 1; n <= cpus.size(); ++n) {
    cpu_set_t few;
    CPU_ZERO(&few);
    for (size_t i = 0; i < n; ++i) CPU_SET(cpus[i], &few);
    ASSERT_EQ(sched_setaffinity(0, sizeof few, &few), 0) << n;
    auto shares = base::Shares::New(HookShareBounds());
    std::vector<base::Shares::Charge> held;
    for (int ns = 0; ns < 4; ++ns) {
      held.emplace_back(shares, base::ShareOwner{.name = "ns" + std::to_string(ns)});
      for (size_t i = 0; i < HookPoolBudget() && held.back().TryTake(1) == base::Shares::Met::kNone;) ++i;
      EXPECT_GE(held.back().held(), 1u) << n << " cores, namespace " << ns;
    }
    base::Shares::Charge fifth(shares, {.name = "fifth"});
    EXPECT_EQ(fifth.TryTake(1), base::Shares::Met::kNone) << n << " cores";
    base::Shares::Charge own(shares, {.name = api::kNamespaceSystem, .reserved = true});
    EXPECT_EQ(own.TryTake(1), base::Shares::Met::kNone) << n << " cores";
  }
}

// A pod's work is its namespace's; the system namespace and the node's
// static pods (any source but the API server) use the reserve.
TEST(PodShareOwner, IsThePodsNamespaceReservedForTheClustersOwnPods) {
  struct Case {
    std::string ns;
    std::string source;  // empty: no annotation
    bool reserved;
  } cases[] = {
      {"team-a", "api", false},
      {"team-a", "", false},
      {"corv-system", "api", true},
      {"default", "file", true},
      {"default", "http", true},
  };
  for (const auto& c : cases) {
    ::unicorv::pkg::api::v1::Pod pod;
    pod.ObjectMeta.Namespace = c.ns;
    if (!c.source.empty()) pod.ObjectMeta.Annotations[types::kConfigSourceAnnotationKey] = c.source;
    base::ShareOwner o = PodShareOwner(pod);
    EXPECT_EQ(o.name, c.ns) << c.ns << "/" << c.source;
    EXPECT_EQ(o.reserved, c.reserved) << c.ns << "/" << c.source;
  }
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::container
