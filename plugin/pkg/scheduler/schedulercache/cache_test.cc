/*
 * Takes pods through being assumed, confirmed, moved, expired, forgotten and removed, and checks
 * the totals each step leaves on a node. Most tests build a Fixture, where a pod expires only when
 * the test steps the fake clock and calls CleanupAssumedPods; one test lets the sweep do that and
 * moves the clock in time with it. The remaining tests follow node removal, rebuilding, snapshots
 * and listing by label.
 */
#include "plugin/pkg/scheduler/schedulercache/cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/log_capture.h"

namespace unicorv::plugin::pkg::scheduler::schedulercache {
namespace {

using namespace std::chrono_literals;
namespace resource = ::unicorv::machinery::api::resource;

// The UID follows from the name, so two calls with one name describe the same pod; the unknown-pod
// case relies on this for its old and new versions.
PodRef MakePod(const std::string& name, const std::string& node, int64_t milli_cpu) {
  v1::Pod p;
  p.ObjectMeta.Namespace = "ns";
  p.ObjectMeta.Name = name;
  p.ObjectMeta.UID = "uid-" + name;
  p.Spec.NodeName = node;
  p.Spec.Containers.emplace_back().Resources.Requests["cpu"] =
      resource::Quantity::FromMilli(milli_cpu, resource::Format::kDecimalSI);
  return std::make_shared<v1::Pod>(std::move(p));
}

// Copies first, since a PodRef points to a const pod. Name, namespace and UID stay the same, so
// the cache sees one pod reported on another node.
PodRef OnNode(const PodRef& p, const std::string& node) {
  auto c = std::make_shared<v1::Pod>(*p);
  c->Spec.NodeName = node;
  return c;
}

NodeRef MakeNode(const std::string& name) {
  v1::Node n;
  n.ObjectMeta.Name = name;
  n.Status.Allocatable["cpu"] = resource::Quantity::FromMilli(4000, resource::Format::kDecimalSI);
  n.Status.Allocatable["pods"] = resource::Quantity::FromInt(110, resource::Format::kDecimalSI);
  return std::make_shared<v1::Node>(std::move(n));
}

// The clock is declared before the cache because members are initialised in that order and the
// cache is built from the clock.
struct Fixture {
  std::shared_ptr<base::clock::FakeClock> clock = std::make_shared<base::clock::FakeClock>();
  std::shared_ptr<Cache> cache = Cache::NewWithoutSweep(clock, 30s);

  // Tells a missing aggregate (-1) from one without requests (0). After the last pod leaves, 0
  // remains where a node object was added, -1 where none was.
  int64_t Requested(const std::string& node) const {
    auto info = cache->NodeInfoFor(node);
    return info ? info->RequestedResource().MilliCPU : -1;
  }
};

TEST(Cache, StateMismatchesAreErrorsThatChangeNothing) {
  Fixture f;
  auto assumed = MakePod("a", "n1", 100), added = MakePod("b", "n1", 200);
  ASSERT_TRUE(f.cache->AssumePod(assumed).ok());
  ASSERT_TRUE(f.cache->AddPod(added).ok());
  struct Case {
    const char* name;
    base::Status got;
    std::string want;
  };
  // The calls run here, in the order written, while the braced list is filled; the loop below only
  // compares messages. All act on one cache, so a case that changed state would upset later cases
  // or the total of 100 + 200 at the end.
  const Case cases[] = {
      {"assume twice", f.cache->AssumePod(assumed), "pod ns/a state wasn't initial but get assumed"},
      {"assume a confirmed pod", f.cache->AssumePod(added), "pod ns/b state wasn't initial but get assumed"},
      {"forget a confirmed pod", f.cache->ForgetPod(*added), "pod ns/b state wasn't assumed but get forgotten"},
      {"forget on another node", f.cache->ForgetPod(*OnNode(assumed, "n2")),
       "pod ns/a state was assumed on a different node"},
      {"update an unknown pod", f.cache->UpdatePod(*MakePod("x", "n1", 1), MakePod("x", "n1", 2)),
       "pod ns/x state wasn't added but get updated"},
      {"update an assumed pod", f.cache->UpdatePod(*assumed, assumed), "pod ns/a state wasn't added but get updated"},
      {"remove an assumed pod", f.cache->RemovePod(*assumed), "pod state wasn't added but get removed. Pod key: ns/a"},
      {"add twice", f.cache->AddPod(added), "pod was already in added state. Pod key: ns/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got.message(), c.want);
  }
  EXPECT_EQ(f.Requested("n1"), 300);
  EXPECT_TRUE(f.cache->IsAssumed("ns/a"));
  // Finishing the binding of a pod that is not assumed is no error.
  EXPECT_TRUE(f.cache->FinishBinding(*added).ok());
}

TEST(Cache, AssumedPodExpiresOnlyAfterItsBindingFinishedAndTheTimeToLive) {
  Fixture f;
  auto p = MakePod("a", "n1", 100);
  ASSERT_TRUE(f.cache->AssumePod(p).ok());
  base::testing::LogCapture log;
  f.clock->Step(24h);
  f.cache->CleanupAssumedPods(f.clock->Now());
  EXPECT_EQ(f.Requested("n1"), 100) << "binding under way: never expires";
  EXPECT_TRUE(log.Has("Couldn't expire cache for pod ns/a. Binding is still in progress."))
      << ::testing::PrintToString(log.Lines());

  // The 30 s start here and not at AssumePod, so the 24 h already passed do not count. At exactly
  // 30 s the pod stays; 1 ms later it goes.
  ASSERT_TRUE(f.cache->FinishBinding(*p).ok());
  f.clock->Step(30s);
  f.cache->CleanupAssumedPods(f.clock->Now());
  EXPECT_EQ(f.Requested("n1"), 100) << "not after the deadline yet";
  f.clock->Step(1ms);
  f.cache->CleanupAssumedPods(f.clock->Now());
  EXPECT_EQ(f.Requested("n1"), -1) << "expired: the aggregate goes with its last pod";
  EXPECT_TRUE(log.Has("Pod ns/a expired")) << ::testing::PrintToString(log.Lines());
  EXPECT_FALSE(f.cache->IsAssumed("ns/a"));

  // An expired pod that the informer reports later is added as confirmed.
  ASSERT_TRUE(f.cache->AddPod(p).ok());
  EXPECT_EQ(f.Requested("n1"), 100);
  EXPECT_FALSE(f.cache->IsAssumed("ns/a"));
}

TEST(Cache, SweepThreadExpiresWithTheClock) {
  auto clock = std::make_shared<base::clock::FakeClock>();
  std::stop_source stop;
  auto cache = Cache::New(clock, 30s, stop.get_token());
  auto p = MakePod("a", "n1", 100);
  ASSERT_TRUE(cache->AssumePod(p).ok());
  ASSERT_TRUE(cache->FinishBinding(*p).ok());
  // Each step wakes the sweep once; it then sleeps again.
  for (int i = 0; i < 30; ++i) {
    // Waits until the sweep sleeps on the clock before time moves on. A step taken earlier could
    // pass with nobody waiting, and the count of wakes would be off.
    clock->BlockUntilWaiters(1);
    clock->Step(1s);
  }
  clock->BlockUntilWaiters(1);
  EXPECT_TRUE(cache->IsAssumed("ns/a")) << "at the deadline, not after it";
  clock->Step(1s);
  // Once the sweep waits again, its pass at 31 s is over and the result can be checked without a
  // race.
  clock->BlockUntilWaiters(1);
  EXPECT_FALSE(cache->IsAssumed("ns/a"));
  stop.request_stop();
}

TEST(Cache, ConfirmationKeepsOneCopyOrMovesThePod) {
  Fixture f;
  auto p = MakePod("a", "n1", 100);
  ASSERT_TRUE(f.cache->AssumePod(p).ok());
  // Confirming on the same node replaces the assumption: the total stays 100 and does not become
  // 200.
  ASSERT_TRUE(f.cache->AddPod(p).ok());
  EXPECT_EQ(f.Requested("n1"), 100);
  EXPECT_EQ(f.cache->ForgetPod(*p).message(), "pod ns/a state wasn't assumed but get forgotten");

  auto q = MakePod("q", "n1", 50);
  ASSERT_TRUE(f.cache->AssumePod(q).ok());
  // Assumed on n1 but confirmed on n2: the 50 leaves n1, which falls back to 100, and lands on n2.
  // This path reports no error, unlike an update that names the wrong node for a confirmed pod.
  auto q2 = OnNode(q, "n2");
  ASSERT_TRUE(f.cache->AddPod(q2).ok());
  EXPECT_EQ(f.Requested("n1"), 100);
  EXPECT_EQ(f.Requested("n2"), 50);
  ASSERT_TRUE(f.cache->UpdatePod(*q2, q2).ok());
  ASSERT_TRUE(f.cache->RemovePod(*q2).ok());
  EXPECT_EQ(f.Requested("n2"), -1);
}

TEST(Cache, ForgetGivesTheResourcesBack) {
  Fixture f;
  auto p = MakePod("a", "n1", 100);
  // The node object keeps the aggregate alive after its last pod, hence 0 below and not -1.
  ASSERT_TRUE(f.cache->AddNode(MakeNode("n1")).ok());
  ASSERT_TRUE(f.cache->AssumePod(p).ok());
  ASSERT_TRUE(f.cache->ForgetPod(*p).ok());
  EXPECT_EQ(f.Requested("n1"), 0);
  EXPECT_TRUE(f.cache->AssumePod(p).ok()) << "forgotten: back to initial";
}

TEST(Cache, PodOnAnotherNodeThanRecordedIsRepairedAndReported) {
  Fixture f;
  auto p = MakePod("a", "n1", 100);
  ASSERT_TRUE(f.cache->AddPod(p).ok());
  auto moved = OnNode(p, "n2");
  // The old version names n2 while the record says n1. The call returns an error and still carries
  // out the move: the 100 goes to n2, and the n1 aggregate, left without pod or node, disappears.
  base::Status st = f.cache->UpdatePod(*moved, moved);
  EXPECT_TRUE(base::Is(st, kErrCacheInconsistent)) << st.message();
  EXPECT_THAT(std::string(st.message()), ::testing::HasSubstr(R"( moved from node "n1" to "n2")"));
  EXPECT_EQ(f.Requested("n1"), -1);
  EXPECT_EQ(f.Requested("n2"), 100);

  // The node names are quoted with escapes: a bell by its name, a code
  // point that does not print by its number.
  st = f.cache->RemovePod(*OnNode(p, "n\a\u200b"));
  EXPECT_TRUE(base::Is(st, kErrCacheInconsistent)) << st.message();
  EXPECT_THAT(std::string(st.message()), ::testing::HasSubstr(R"( removed from node "n\a\u200b", recorded on another)"));
  EXPECT_EQ(f.Requested("n2"), -1);

  // The caller rebuilds from its informers; assumed pods survive.
  auto assumed = MakePod("b", "n1", 10);
  ASSERT_TRUE(f.cache->AssumePod(assumed).ok());
  // Pod b is not in the list handed over, yet its 10 survives and makes 11 with the 1 of pod c. n4
  // gets an aggregate from its pod alone, without a node object.
  f.cache->Rebuild({MakeNode("n1")}, {MakePod("c", "n1", 1), MakePod("d", "n4", 2)});
  EXPECT_EQ(f.Requested("n1"), 11);
  EXPECT_EQ(f.Requested("n4"), 2);
  EXPECT_TRUE(f.cache->IsAssumed("ns/b"));
  EXPECT_TRUE(f.cache->AddPod(assumed).ok());
}

TEST(Cache, RemovedNodeKeepsItsPodsButLeavesTheSnapshot) {
  Fixture f;
  auto n1 = MakeNode("n1");
  auto p = MakePod("a", "n1", 100);
  ASSERT_TRUE(f.cache->AddNode(n1).ok());
  ASSERT_TRUE(f.cache->AddNode(MakeNode("n2")).ok());
  ASSERT_TRUE(f.cache->AddPod(p).ok());
  Snapshot s;
  f.cache->UpdateSnapshot(&s);
  ASSERT_EQ(s.nodes.size(), 2u);
  auto n2_copy = s.nodes.at("n2");
  f.cache->UpdateSnapshot(&s);
  EXPECT_EQ(s.nodes.at("n2"), n2_copy) << "unchanged aggregates are not copied again";

  // The pod still holds the aggregate, so the total stays 100 although the snapshot drops n1. The
  // aggregate ends when that pod is removed.
  ASSERT_TRUE(f.cache->RemoveNode(*n1).ok());
  EXPECT_EQ(f.Requested("n1"), 100);
  f.cache->UpdateSnapshot(&s);
  EXPECT_EQ(s.nodes.count("n1"), 0u) << "a pod on a deleted node affects no pass";
  ASSERT_TRUE(f.cache->RemovePod(*p).ok());
  EXPECT_EQ(f.cache->NodeInfoFor("n1"), nullptr);
  // Removing a node the cache does not hold is harmless.
  EXPECT_TRUE(f.cache->RemoveNode(*MakeNode("zz")).ok());
}

TEST(Cache, RecreatedAggregateIsNeverMistakenForTheOldCopy) {
  Fixture f;
  auto n = MakeNode("n1");
  auto p = MakePod("a", "n1", 100), q = MakePod("b", "n1", 300);
  ASSERT_TRUE(f.cache->AddNode(n).ok());
  ASSERT_TRUE(f.cache->AddPod(p).ok());
  Snapshot s;
  f.cache->UpdateSnapshot(&s);
  ASSERT_EQ(s.nodes.at("n1")->RequestedResource().MilliCPU, 100);
  // The aggregate goes away and comes back with as many changes as before.
  ASSERT_TRUE(f.cache->RemovePod(*p).ok());
  ASSERT_TRUE(f.cache->RemoveNode(*n).ok());
  ASSERT_TRUE(f.cache->AddNode(n).ok());
  // A NodeInfo counts one change for the node and one for the pod, so the old and the new
  // aggregate both stand at generation 2. A snapshot going by that number alone would keep the old
  // 100.
  ASSERT_TRUE(f.cache->AddPod(q).ok());
  f.cache->UpdateSnapshot(&s);
  EXPECT_EQ(s.nodes.at("n1")->RequestedResource().MilliCPU, 300);
}

TEST(Cache, ListsAssumedAndConfirmedPodsByLabel) {
  Fixture f;
  auto a = std::make_shared<v1::Pod>(*MakePod("a", "n1", 1));
  a->ObjectMeta.Labels = {{"app", "web"}};
  auto b = MakePod("b", "n2", 1);
  ASSERT_TRUE(f.cache->AssumePod(a).ok());
  ASSERT_TRUE(f.cache->AddPod(b).ok());
  EXPECT_EQ(f.cache->List(machinery::labels::Selector::Everything()).size(), 2u);
  auto sel = machinery::labels::SelectorFromSet({{"app", "web"}});
  ASSERT_TRUE(sel.ok());
  auto got = f.cache->List(*sel);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->ObjectMeta.Name, "a");
}

}  // namespace
}  // namespace unicorv::plugin::pkg::scheduler::schedulercache
