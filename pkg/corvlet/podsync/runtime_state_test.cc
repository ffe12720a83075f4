/*
 * Takes one RuntimeState on a fake clock from its unready start to healthy, then stale, then
 * failing in several ways. Each step builds on the state left by the one before, so their order
 * matters.
 */
#include "pkg/corvlet/podsync/runtime_state.h"

#include <gtest/gtest.h>

namespace unicorv::pkg::corvlet::podsync {
namespace {

using namespace std::chrono_literals;

TEST(CorvletRuntimeState, Errors) {
  base::clock::FakeClock clock;
  RuntimeState s(30s, &clock);
  EXPECT_EQ(s.RuntimeErrors(), std::vector<std::string>{"container runtime is down"});
  EXPECT_EQ(s.NetworkErrors(), std::vector<std::string>{"network state unknown"});
  s.SetRuntimeSync(clock.Now());
  s.SetNetworkState(base::OkStatus());
  EXPECT_TRUE(s.RuntimeErrors().empty());
  EXPECT_TRUE(s.NetworkErrors().empty());
  // Sync time plus 30s now equals the current time, and equal is not later.
  clock.Step(30s);
  EXPECT_EQ(s.RuntimeErrors(), std::vector<std::string>{"container runtime is down"}) << "the boundary is down";
  bool healthy = false;
  s.AddHealthCheck("PLEG", [&] { return std::pair{healthy, base::UnknownError("relist is stuck")}; });
  s.SetInitError(base::UnknownError("modules failed"));
  // The start-up error leads, the stale sync follows, and added checks come last.
  EXPECT_EQ(s.RuntimeErrors(), (std::vector<std::string>{"modules failed", "container runtime is down",
                                                         "PLEG is not healthy: relist is stuck"}));
  s.SetPodCIDR("10.180.1.0/24");
  EXPECT_EQ(s.PodCIDR(), "10.180.1.0/24");
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::podsync
