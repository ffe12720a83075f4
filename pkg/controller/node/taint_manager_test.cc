#include "pkg/controller/node/taint_manager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "base/testing/log_capture.h"

#include "pkg/controller/node/fake_api.h"

namespace unicorv::pkg::controller::node {
namespace {

using namespace std::chrono_literals;
using testing::FakeAPI;
using testing::FakeRecorder;

v1::Taint NoExecute(std::string key) {
  v1::Taint t;
  t.Key = std::move(key);
  t.Effect = "NoExecute";
  return t;
}

v1::Toleration Tolerate(std::string key, std::optional<int64_t> seconds) {
  v1::Toleration t;
  t.Key = std::move(key);
  t.Operator = "Exists";
  t.Effect = "NoExecute";
  t.TolerationSeconds = seconds;
  return t;
}

v1::Node MakeNode(std::vector<v1::Taint> taints) {
  v1::Node n;
  n.ObjectMeta.Name = "n1";
  n.Spec.Taints = std::move(taints);
  return n;
}

v1::Pod MakePod(std::string name, std::vector<v1::Toleration> tol) {
  v1::Pod p;
  p.ObjectMeta.Namespace = "ns";
  p.ObjectMeta.Name = std::move(name);
  p.Spec.NodeName = "n1";
  p.Spec.Tolerations = std::move(tol);
  return p;
}

class TaintManagerTest : public ::testing::Test {
 protected:
  TaintManagerTest() : tm_(api_, recorder_, {&clock_, {1s, 8s}}) {}

  void Taint(std::vector<v1::Taint> before, std::vector<v1::Taint> after) {
    auto o = MakeNode(std::move(before)), n = MakeNode(std::move(after));
    tm_.NodeUpdated(&o, &n);
    tm_.HandlePending();
  }
  void Settle() {
    auto& real = base::clock::RealClock::Get();
    auto deadline = real.SteadyNow() + 60s;
    while (tm_.queue().Running() > 0 && real.SteadyNow() < deadline) std::this_thread::yield();
  }
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const auto& e : recorder_->Events()) {
      EXPECT_EQ(e.reason, "TaintManagerEviction");
      out.push_back(e.message);
    }
    return out;
  }

  base::clock::FakeClock clock_;
  std::shared_ptr<FakeAPI> api_ = std::make_shared<FakeAPI>();
  std::shared_ptr<FakeRecorder> recorder_ = std::make_shared<FakeRecorder>();
  NoExecuteTaintManager tm_;
};

TEST(TaintManagerHelpers, MinTolerationTime) {
  struct Case {
    std::vector<std::optional<int64_t>> seconds;
    base::clock::Duration want;
  } cases[] = {
      {{}, 0s},
      {{std::nullopt}, -1s},
      {{600, 60}, 60s},
      {{std::nullopt, 300}, 300s},
      {{60, 0}, 0s},
      {{60, -5, 30}, 0s},
      // Beyond the clock's reach: held at a century, never wrapped.
      {{INT64_MAX}, 24h * 36525},
      {{INT64_MAX, 60}, 60s},
  };
  for (const auto& c : cases) {
    std::vector<v1::Toleration> tol;
    for (auto s : c.seconds) tol.push_back(Tolerate("k", s));
    EXPECT_EQ(GetMinTolerationTime(tol), c.want) << ::testing::PrintToString(c.seconds.size());
  }
  v1::Taint soft = NoExecute("a");
  soft.Effect = "NoSchedule";
  EXPECT_EQ(GetNoExecuteTaints({soft, NoExecute("b")}), std::vector<v1::Taint>{NoExecute("b")});
}

// When each pod on a newly tainted node is deleted, by its tolerations.
TEST_F(TaintManagerTest, DeletionTimeFollowsTolerations) {
  api_->PutPod(MakePod("none", {}));
  api_->PutPod(MakePod("t60", {Tolerate("unreachable", 600), Tolerate("other", 60)}));
  api_->PutPod(MakePod("t300", {Tolerate("unreachable", 300)}));
  api_->PutPod(MakePod("zero", {Tolerate("unreachable", 0)}));
  api_->PutPod(MakePod("forever", {Tolerate("", std::nullopt)}));  // every key
  {
    // The node's taints are told as their list.
    base::testing::ScopedVerbosity v4(4);
    base::testing::LogCapture log;
    auto other = NoExecute("other");
    other.Value = "v";
    Taint({}, {NoExecute("unreachable"), other});
    EXPECT_TRUE(log.Has("Updating known taints on node n1: [{unreachable  NoExecute 0001-01-01 00:00:00 +0000 UTC} "
                        "{other v NoExecute 0001-01-01 00:00:00 +0000 UTC}]"))
        << ::testing::PrintToString(log.Lines());
  }
  // Not tolerated at all (t300 tolerates only one of the two), and 0 s.
  api_->WaitDeleted(3);
  Settle();
  auto d = api_->Deleted();
  std::sort(d.begin(), d.end());
  EXPECT_EQ(d, (std::vector<std::string>{"ns/none", "ns/t300", "ns/zero"}));
  clock_.Step(59s);
  Settle();
  EXPECT_EQ(api_->Deleted().size(), 3u);
  clock_.Step(1s);
  api_->WaitDeleted(4);
  EXPECT_EQ(api_->Deleted().back(), "ns/t60");
  clock_.Step(24h);
  Settle();
  EXPECT_EQ(api_->Deleted().size(), 4u);  // "forever" stays
  EXPECT_TRUE(api_->Pod("ns/forever"));
  for (const auto& m : Messages()) EXPECT_EQ(m.rfind("Marking for deletion Pod ns/", 0), 0u) << m;
}

// A pod's own toleration time of any size arms its deletion without
// overflowing the clock, and nothing runs early.
TEST_F(TaintManagerTest, HugeTolerationTimeIsArmedFarAway) {
  api_->PutPod(MakePod("huge", {Tolerate("unreachable", INT64_MAX)}));
  Taint({}, {NoExecute("unreachable")});
  auto w = tm_.queue().GetWorkerUnsafe("ns/huge");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->FireAt - w->CreatedAt, 24h * 36525);
  clock_.Step(24h * 365);
  Settle();
  EXPECT_TRUE(api_->Deleted().empty());
}

TEST_F(TaintManagerTest, ArmedDeletionKeepsItsTimeAndIsCancelledByTaintRemoval) {
  auto pod = MakePod("p", {Tolerate("unreachable", 300)});
  api_->PutPod(pod);
  Taint({}, {NoExecute("unreachable")});
  ASSERT_TRUE(tm_.queue().GetWorkerUnsafe("ns/p"));
  auto fire = tm_.queue().GetWorkerUnsafe("ns/p")->FireAt;
  clock_.Step(100s);
  // A later update with a longer toleration does not move the due time.
  auto longer = MakePod("p", {Tolerate("unreachable", 1000)});
  tm_.PodUpdated(&pod, &longer);
  tm_.HandlePending();
  EXPECT_EQ(tm_.queue().GetWorkerUnsafe("ns/p")->FireAt, fire);
  // An update that changes neither tolerations nor node is not queued.
  tm_.PodUpdated(&longer, &longer);
  // Taints of other effects do not count.
  v1::Taint soft = NoExecute("x");
  soft.Effect = "NoSchedule";
  Taint({NoExecute("unreachable")}, {NoExecute("unreachable"), soft});
  EXPECT_TRUE(Messages().empty());
  Taint({NoExecute("unreachable")}, {});
  EXPECT_FALSE(tm_.queue().GetWorkerUnsafe("ns/p"));
  EXPECT_EQ(Messages(), std::vector<std::string>{"Cancelling deletion of Pod ns/p"});
  clock_.Step(1h);
  Settle();
  EXPECT_TRUE(api_->Deleted().empty());
}

// The node's pods are listed up to six times, 100 ms apart; when every list
// fails the update is dropped, but the node's taints are known: the pod's own
// next update is judged against them.
TEST_F(TaintManagerTest, PodListIsRetriedThenTheUpdateIsSkipped) {
  for (int failures : {2, 6}) {
    SCOPED_TRACE(failures);
    base::clock::FakeClock clock;
    auto api = std::make_shared<FakeAPI>();
    NoExecuteTaintManager tm(api, recorder_, {&clock, {1s, 8s}});
    auto pod = MakePod("p", {});
    api->PutPod(pod);
    api->FailPodLists(failures);
    base::testing::LogCapture logs;
    std::jthread handler([&] {
      auto o = MakeNode({}), n = MakeNode({NoExecute("unreachable")});
      tm.NodeUpdated(&o, &n);
      tm.HandlePending();
    });
    for (int i = 0; i < std::min(failures, 5); ++i) {
      clock.BlockUntilWaiters(1);
      clock.Step(100ms);
    }
    handler.join();
    const bool skipped = failures > 5;
    EXPECT_EQ(logs.Has("Failed to get Pods assigned to node n1. Skipping update."), skipped);
    if (skipped) {
      EXPECT_TRUE(api->Deleted().empty());
      tm.PodUpdated(nullptr, &pod);
      tm.HandlePending();
    }
    api->WaitDeleted(1);
    EXPECT_EQ(api->Deleted(), std::vector<std::string>{"ns/p"});
  }
}

TEST_F(TaintManagerTest, PodDeletionCancelsNodeDeletionDoesNot) {
  auto a = MakePod("a", {Tolerate("unreachable", 30)});
  auto b = MakePod("b", {Tolerate("unreachable", 30)});
  api_->PutPod(a);
  api_->PutPod(b);
  base::testing::ScopedVerbosity verbose(4);
  base::testing::LogCapture logs;
  Taint({}, {NoExecute("unreachable")});
  tm_.PodUpdated(&a, nullptr);
  auto n = MakeNode({NoExecute("unreachable")});
  tm_.NodeUpdated(&n, nullptr);
  tm_.HandlePending();
  // Each handler's line in the source form: the pod by its namespaced name,
  // the node's name quoted, a node update whole.
  std::vector<std::string> noticed;
  for (const auto& l : logs.Lines()) {
    if (!l.starts_with("Noticed")) continue;
    if (l.starts_with("Noticed node update: ")) {
      EXPECT_TRUE(l.starts_with(R"(Noticed node update: nodeUpdateItem{oldNode:&Node{TypeMeta:TypeMeta{Kind:"", )"
                                R"(APIVersion:""}, ObjectMeta:ObjectMeta{Name:"n1", )"))
          << l;
      EXPECT_NE(l.find(", newNode:&Node{"), std::string::npos) << l;
      EXPECT_TRUE(l.ends_with(R"(, newTaints:[]Taint{Taint{Key:"unreachable", Value:"", Effect:"NoExecute", )"
                              R"(TimeAdded:Time("")}}})"))
          << l;
      noticed.push_back("Noticed node update");
    } else {
      noticed.push_back(l);
    }
  }
  EXPECT_EQ(noticed, (std::vector<std::string>{"Noticed node update", R"(Noticed node deletion: "n1")",
                                               R"(Noticed pod deletion: types.NamespacedName{Namespace:"ns", Name:"a"})"}));
  EXPECT_EQ(Messages(), std::vector<std::string>{"Cancelling deletion of Pod ns/a"});
  clock_.Step(30s);
  api_->WaitDeleted(1);
  EXPECT_EQ(api_->Deleted(), std::vector<std::string>{"ns/b"});
  // A pod added to the untracked node later is left alone.
  auto c = MakePod("c", {});
  tm_.PodUpdated(nullptr, &c);
  tm_.HandlePending();
  EXPECT_FALSE(tm_.queue().GetWorkerUnsafe("ns/c"));
}

// Pods that come to a node already tainted are judged by their own
// tolerations when their update is handled.
TEST_F(TaintManagerTest, PodArrivingOnATaintedNodeIsJudged) {
  Taint({}, {NoExecute("unreachable")});
  auto bare = MakePod("bare", {});
  auto patient = MakePod("patient", {Tolerate("unreachable", 30)});
  api_->PutPod(bare);
  api_->PutPod(patient);
  tm_.PodUpdated(nullptr, &bare);
  tm_.PodUpdated(nullptr, &patient);
  tm_.HandlePending();
  api_->WaitDeleted(1);
  EXPECT_EQ(api_->Deleted(), std::vector<std::string>{"ns/bare"});
  auto armed = tm_.queue().GetWorkerUnsafe("ns/patient");
  ASSERT_TRUE(armed);
  EXPECT_EQ(armed->FireAt - armed->CreatedAt, 30s);
  clock_.Step(30s);
  api_->WaitDeleted(2);
  EXPECT_EQ(api_->Deleted().back(), "ns/patient");
}

// A deletion that keeps failing is tried again with back-off, with one
// "Marking for deletion" event, until it succeeds.
TEST_F(TaintManagerTest, FailedDeletionIsRetried) {
  api_->PutPod(MakePod("p", {}));
  api_->FailPodDeletes(5, Error(base::Unavailable("server down")));
  Taint({}, {NoExecute("unreachable")});
  auto& real = base::clock::RealClock::Get();
  auto deadline = real.SteadyNow() + 60s;
  while (!tm_.queue().GetWorkerUnsafe("ns/p") && real.SteadyNow() < deadline) std::this_thread::yield();
  ASSERT_TRUE(tm_.queue().GetWorkerUnsafe("ns/p")) << "not re-armed";
  EXPECT_EQ(api_->DeleteCalls(), 5);
  clock_.Step(1s);
  api_->WaitDeleted(1);
  EXPECT_EQ(Messages(), std::vector<std::string>{"Marking for deletion Pod ns/p"});
}

}  // namespace
}  // namespace unicorv::pkg::controller::node
