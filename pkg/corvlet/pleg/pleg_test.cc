#include "pkg/corvlet/pleg/pleg.h"

#include <gtest/gtest.h>

#include <set>

#include "client/util/flowcontrol/backoff.h"
#include "pkg/corvlet/container/testing/unimplemented_runtime.h"

namespace unicorv::pkg::corvlet::pleg {
namespace {

namespace v1 = ::unicorv::pkg::api::v1;
using container::ContainerPtr;
using container::PodPtr;

// Lists what the test put in; GetPodStatus fails for the pods in `failing`.
class FakeRuntime : public container::testing::UnimplementedRuntime {
 public:
  base::Result<std::vector<PodPtr>> GetPods(bool all) override {
    EXPECT_TRUE(all);
    ++lists;
    if (!list_err.ok()) return list_err;
    return pods;
  }
  base::Result<container::PodStatusPtr> GetPodStatus(const std::string& uid, const std::string& name,
                                                     const std::string& ns) override {
    ++status_reads[uid];
    if (failing.count(uid)) return base::Unavailable("inspect failed");
    auto s = std::make_shared<container::PodStatus>();
    s->ID = uid;
    s->Name = name;
    s->Namespace = ns;
    return s;
  }

  std::vector<PodPtr> pods;
  base::Status list_err;
  std::set<std::string> failing;
  std::map<std::string, int> status_reads;
  int lists = 0;
};

ContainerPtr C(const std::string& id, const std::string& state) {
  auto c = std::make_shared<container::Container>();
  c->ID = {"test", id};
  c->Name = id;
  c->State = state;
  return c;
}

PodPtr P(const std::string& uid, std::vector<ContainerPtr> containers, std::vector<ContainerPtr> sandboxes = {}) {
  auto p = std::make_shared<container::Pod>();
  p->ID = uid;
  p->Name = "name-" + uid;
  p->Namespace = "ns";
  p->Containers = std::move(containers);
  p->Sandboxes = std::move(sandboxes);
  return p;
}

struct Fixture {
  Fixture() : pleg(&runtime, kChannelCapacity, kRelistPeriod, cache.get(), &clock) {}
  std::vector<PodLifecycleEvent> Relist() {
    pleg.Relist();
    std::vector<PodLifecycleEvent> out;
    while (auto e = pleg.Watch().TryPop()) out.push_back(**e);
    return out;
  }
  base::clock::FakeClock clock;
  FakeRuntime runtime;
  std::unique_ptr<container::Cache> cache = container::NewCache();
  GenericPLEG pleg;
};

using Events = std::vector<PodLifecycleEvent>;

TEST(PLEGTest, StateChangesTable) {
  Fixture f;
  // First listing: everything against "non-existent".
  f.runtime.pods = {P("a", {C("run", "running"), C("dead", "exited"), C("new", "created")}, {C("sb", "running")})};
  EXPECT_EQ(f.Relist(), (Events{{"a", kContainerStarted, "run"}, {"a", kContainerDied, "dead"},
                                {"a", kContainerStarted, "sb"}}));
  EXPECT_EQ(f.runtime.status_reads["a"], 1);

  // Nothing changed: no events, no status read.
  EXPECT_TRUE(f.Relist().empty());
  EXPECT_EQ(f.runtime.status_reads["a"], 1);

  // created -> running is only a start; a state outside the contract is
  // "unknown" (a status refresh only, never fatal).
  f.runtime.pods = {P("a", {C("run", "running"), C("dead", "exited"), C("new", "running"), C("odd", "paused")},
                      {C("sb", "running")})};
  EXPECT_EQ(f.Relist(), (Events{{"a", kContainerStarted, "new"}}));
  EXPECT_EQ(f.runtime.status_reads["a"], 2);

  // The whole pod vanishes: exited ones are removed, the others die first.
  f.runtime.pods = {};
  EXPECT_EQ(f.Relist(), (Events{{"a", kContainerDied, "run"},
                                {"a", kContainerRemoved, "run"},
                                {"a", kContainerRemoved, "dead"},
                                {"a", kContainerDied, "new"},
                                {"a", kContainerRemoved, "new"},
                                {"a", kContainerDied, "odd"},
                                {"a", kContainerRemoved, "odd"},
                                {"a", kContainerDied, "sb"},
                                {"a", kContainerRemoved, "sb"}}));
  EXPECT_EQ(f.runtime.status_reads["a"], 2);  // deleted from the cache, not read
  EXPECT_TRUE(f.Relist().empty());
}

// A caller that asks for a pass after its change is served by any pass that
// began after it and listed, its own or another's; never by an earlier one
// nor one whose listing failed.
TEST(PLEGTest, RelistAfterSharesAPassBegunSinceTheAsk) {
  Fixture f;
  auto events = [&] {
    Events out;
    while (auto e = f.pleg.Watch().TryPop()) out.push_back(**e);
    return out;
  };
  f.runtime.pods = {P("a", {C("x", "running")})};
  uint64_t first = f.pleg.PassesBegun();
  f.pleg.RelistAfter(first);  // nothing since: a pass of its own
  EXPECT_EQ(f.runtime.lists, 1);
  EXPECT_EQ(events(), (Events{{"a", kContainerStarted, "x"}}));

  // Two changes made before one pass: the second caller shares the first's.
  f.runtime.pods = {P("a", {C("x", "running")}), P("b", {C("y", "running")})};
  uint64_t mine = f.pleg.PassesBegun(), theirs = f.pleg.PassesBegun();
  f.pleg.RelistAfter(mine);
  f.pleg.RelistAfter(theirs);
  EXPECT_EQ(f.runtime.lists, 2);
  EXPECT_EQ(events(), (Events{{"b", kContainerStarted, "y"}}));
  ASSERT_NE(f.cache->Get("b").Status, nullptr);

  // A change after the last pass is not covered by it.
  f.runtime.pods = {P("a", {C("x", "exited")}), P("b", {C("y", "running")})};
  f.pleg.RelistAfter(f.pleg.PassesBegun());
  EXPECT_EQ(f.runtime.lists, 3);
  EXPECT_EQ(events(), (Events{{"a", kContainerDied, "x"}}));

  // A pass whose listing failed covers no one: the caller lists again.
  uint64_t before = f.pleg.PassesBegun();
  f.runtime.list_err = base::Unavailable("runtime down");
  f.pleg.Relist();
  f.runtime.list_err = base::OkStatus();
  f.runtime.pods = {P("b", {C("y", "running")})};
  f.pleg.RelistAfter(before);
  EXPECT_EQ(f.runtime.lists, 5);
  EXPECT_EQ(events(), (Events{{"a", kContainerRemoved, "x"}}));

  // The periodic pass always lists.
  f.pleg.Relist();
  EXPECT_EQ(f.runtime.lists, 6);
  EXPECT_TRUE(events().empty());
}

TEST(PLEGTest, ExitedThenRemovedGivesEachEventOnce) {
  Fixture f;
  f.runtime.pods = {P("a", {C("x", "running")})};
  f.Relist();
  f.runtime.pods = {P("a", {C("x", "exited")})};
  EXPECT_EQ(f.Relist(), (Events{{"a", kContainerDied, "x"}}));
  f.runtime.pods = {P("a", {})};
  EXPECT_EQ(f.Relist(), (Events{{"a", kContainerRemoved, "x"}}));
}

// A sandbox and a container of one ID string are one entry, and its state is
// the container's while there is one, else the sandbox's.
TEST(PLEGTest, ASandboxSharingAContainersIDCountsOnce) {
  Fixture f;
  f.runtime.pods = {P("a", {C("x", "running")}, {C("x", "exited")})};
  EXPECT_EQ(f.Relist(), (Events{{"a", kContainerStarted, "x"}}));
  f.runtime.pods = {P("a", {}, {C("x", "exited")})};
  EXPECT_EQ(f.Relist(), (Events{{"a", kContainerDied, "x"}}));
  f.runtime.pods = {P("a", {})};
  EXPECT_EQ(f.Relist(), (Events{{"a", kContainerRemoved, "x"}}));
}

TEST(PLEGTest, AFailedStatusReadHoldsThePodsEventsUntilItSucceeds) {
  Fixture f;
  f.runtime.failing = {"a"};
  f.runtime.pods = {P("a", {C("x", "running")}), P("b", {C("y", "running")})};
  EXPECT_EQ(f.Relist(), (Events{{"b", kContainerStarted, "y"}}));
  auto cached = f.cache->Get("a");
  EXPECT_FALSE(cached.Error.ok());  // the error is cached too
  EXPECT_TRUE(f.Relist().empty());  // reinspected (still failing), events still held
  EXPECT_EQ(f.runtime.status_reads["a"], 3);
  f.runtime.failing.clear();
  EXPECT_EQ(f.Relist(), (Events{{"a", kContainerStarted, "x"}}));
  EXPECT_EQ(f.runtime.status_reads["a"], 4);  // read once: no longer awaiting reinspection
  EXPECT_TRUE(f.Relist().empty());
  EXPECT_EQ(f.runtime.status_reads["a"], 4);
}

TEST(PLEGTest, HealthyFollowsSuccessfulListings) {
  Fixture f;
  EXPECT_FALSE(f.pleg.Healthy().ok());
  f.Relist();
  EXPECT_TRUE(f.pleg.Healthy().ok());
  f.clock.Step(kRelistThreshold);
  EXPECT_TRUE(f.pleg.Healthy().ok());  // exactly 3 min
  f.runtime.list_err = base::Unavailable("runtime down");
  f.Relist();
  f.clock.Step(std::chrono::seconds(1));
  auto h = f.pleg.Healthy();
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.message(), "pleg was last seen active 3m1s ago; threshold is 3m0s");
  // The elapsed time in full, not cut at the millisecond.
  f.clock.Step(std::chrono::microseconds(250));
  EXPECT_EQ(f.pleg.Healthy().message(), "pleg was last seen active 3m1.00025s ago; threshold is 3m0s");
}

TEST(PLEGTest, StartRelistsEveryPeriodAndWakesTheReader) {
  Fixture f;
  f.runtime.pods = {P("a", {C("x", "running")})};
  std::stop_source stop;
  f.pleg.Start(stop.get_token());
  auto first = f.pleg.Watch().Pop();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(**first, (PodLifecycleEvent{"a", kContainerStarted, "x"}));
  stop.request_stop();
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::pleg
