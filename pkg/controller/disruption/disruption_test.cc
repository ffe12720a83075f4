/*
 * Drives the controller's sync and pod handlers directly, with no informer or worker running. The
 * fixture puts objects straight into the informers' indexers, where the listers find them, and
 * keeps budgets in a fake client as well, which stands for the API server. A test then calls a
 * sync or a handler and reads back the recorded status writes, the events or the queue keys. A
 * fake clock decides when evictions expire, so time moves only when a test steps it.
 */
#include "pkg/controller/disruption/disruption.h"

#include <gtest/gtest.h>

#include "base/mutex.h"
#include "machinery/api/errors/errors.h"
#include "pkg/controller/testing/fake_recorder.h"

namespace unicorv::pkg::controller::disruption {
namespace {

using namespace std::chrono_literals;
namespace apierrors = ::unicorv::machinery::api::errors;
namespace apps = ::unicorv::pkg::apis::apps::v1beta1;
using testing::FakeRecorder;
using IntOrString = ::unicorv::machinery::util::intstr::IntOrString;

// Wraps a typed object in the shared, immutable form that the indexers and handlers take.
template <typename T>
cache::ObjectRef Ref(const T& o) {
  return std::make_shared<const machinery::runtime::Object>(machinery::runtime::Object::From(o));
}

// Plays the API server for budgets: Get answers from the stored copies, while every attempted
// status write is logged apart from them. The mutex covers all state, as the accessors hand out
// copies.
class FakeBudgets final : public BudgetClient {
 public:
  void Put(const Budget& b) {
    base::MutexLock l(mu_);
    // Keyed by name alone, and Get ignores the namespace too, so two budgets of one name would
    // overwrite each other.
    stored_[b.ObjectMeta.Name] = b;
  }
  void FailUpdates(int n) {
    base::MutexLock l(mu_);
    fail_ = n;
  }
  std::vector<Budget> writes() {
    base::MutexLock l(mu_);
    return writes_;
  }
  std::pair<Budget, Error> Get(const std::string&, const std::string& name) override {
    base::MutexLock l(mu_);
    ++gets_;
    auto it = stored_.find(name);
    if (it == stored_.end()) return {{}, Error(apierrors::NewNotFound({"policy", "poddisruptionbudgets"}, name))};
    return {it->second, {}};
  }
  std::pair<Budget, Error> UpdateStatus(const Budget& b) override {
    base::MutexLock l(mu_);
    // Logged before the refusal check, so a refused write counts as well: one refusal followed by
    // a good retry leaves two entries.
    writes_.push_back(b);
    if (fail_ > 0) {
      --fail_;
      return {{}, Error(base::Internal("write refused"))};
    }
    // Reached only by accepted writes; after a refusal the next Get still returns the old status.
    stored_[b.ObjectMeta.Name] = b;
    return {b, {}};
  }
  int gets() {
    base::MutexLock l(mu_);
    return gets_;
  }

 private:
  base::Mutex mu_;
  std::map<std::string, Budget> stored_ GUARDED_BY(mu_);
  std::vector<Budget> writes_ GUARDED_BY(mu_);
  int fail_ GUARDED_BY(mu_) = 0;
  int gets_ GUARDED_BY(mu_) = 0;
};

// The default selector matches the label PutPod gives its pods, so a budget covers them unless a
// test passes other labels. Generation 1 lets a test see that the status reports the generation it
// was computed from.
Budget MakeBudget(std::string name, std::optional<IntOrString> min, std::optional<IntOrString> max = std::nullopt,
                  std::map<std::string, std::string> labels = {{"app", "web"}}) {
  Budget b;
  b.ObjectMeta.Name = std::move(name);
  b.ObjectMeta.Namespace = "ns";
  b.ObjectMeta.Generation = 1;
  b.Spec.MinAvailable = std::move(min);
  b.Spec.MaxUnavailable = std::move(max);
  b.Spec.Selector = metav1::LabelSelector{std::move(labels), {}};
  return b;
}

// The uid is the name plus "-uid", the same rule the Put functions use for owners, so a reference
// and its owner agree as long as the names do.
metav1::OwnerReference ControllerRef(std::string kind, std::string name) {
  return {kind == "StatefulSet" ? "apps/v1beta1" : "extensions/v1beta1", kind, name, name + "-uid", true, true};
}

class Fixture {
 public:
  Fixture() {
    client::rest::Config c;
    // No test needs an answer from this address: the budget calls go to the fake, the events to
    // the fake recorder, and the factory is never started.
    c.Host = "http://127.0.0.1:1";
    c.QPS = -1;
    cs_ = *client::corvane::Clientset::NewForConfig(c);
    factory_ = std::make_unique<client::informers::SharedInformerFactory>(cs_, 0s);
    // Whole seconds, so that eviction times survive the conversion to second precision exactly.
    clock_.SetTime(base::clock::Time(std::chrono::seconds(1'000'000)));
    Options o;
    o.clock = &clock_;
    o.budgets = api_;
    o.recorder = recorder_;
    controller_ = NewDisruptionController(*factory_, cs_, o);
  }
  void PutBudget(const Budget& b) {
    // Writing to the indexer calls no handler, so nothing lands on the queue until a test calls a
    // handler itself. The fake gets the same copy because a retry reads from there, not from the
    // cache.
    ASSERT_TRUE(factory_->Policy().V1beta1().PodDisruptionBudgets().Informer()->GetIndexer()->Update(Ref(b)).ok());
    api_->Put(b);
  }
  void PutPod(std::string name, bool ready, std::optional<metav1::OwnerReference> owner = std::nullopt,
              bool deleting = false) {
    v1::Pod p;
    p.ObjectMeta.Name = std::move(name);
    p.ObjectMeta.Namespace = "ns";
    p.ObjectMeta.Labels = {{"app", "web"}};
    if (owner) p.ObjectMeta.OwnerReferences = {*owner};
    if (deleting) p.ObjectMeta.DeletionTimestamp = metav1::Time::Unix(1, 0);
    // An unready pod has no Ready condition at all, rather than one that says False.
    if (ready) {
      v1::PodCondition c;
      c.Type = "Ready";
      c.Status = "True";
      p.Status.Conditions = {c};
    }
    ASSERT_TRUE(factory_->Core().V1().Pods().Informer()->GetIndexer()->Update(Ref(p)).ok());
  }
  void PutReplicaSet(std::string name, int32_t replicas, std::optional<metav1::OwnerReference> owner = std::nullopt) {
    extensions::ReplicaSet rs;
    rs.ObjectMeta.Name = name;
    rs.ObjectMeta.Namespace = "ns";
    rs.ObjectMeta.UID = name + "-uid";
    if (owner) rs.ObjectMeta.OwnerReferences = {*owner};
    rs.Spec.Replicas = replicas;
    ASSERT_TRUE(factory_->Extensions().V1beta1().ReplicaSets().Informer()->GetIndexer()->Update(Ref(rs)).ok());
  }
  void PutDeployment(std::string name, int32_t replicas) {
    extensions::Deployment d;
    d.ObjectMeta.Name = name;
    d.ObjectMeta.Namespace = "ns";
    d.ObjectMeta.UID = name + "-uid";
    d.Spec.Replicas = replicas;
    ASSERT_TRUE(factory_->Extensions().V1beta1().Deployments().Informer()->GetIndexer()->Update(Ref(d)).ok());
  }
  void PutStatefulSet(std::string name, int32_t replicas) {
    apps::StatefulSet s;
    s.ObjectMeta.Name = name;
    s.ObjectMeta.Namespace = "ns";
    s.ObjectMeta.UID = name + "-uid";
    s.Spec.Replicas = replicas;
    ASSERT_TRUE(factory_->Apps().V1beta1().StatefulSets().Informer()->GetIndexer()->Update(Ref(s)).ok());
  }
  // The status last attempted, even if it was refused. The expectation does not end the function,
  // so the empty case needs its own return instead of back().
  policy::PodDisruptionBudgetStatus LastWrite() {
    auto w = api_->writes();
    EXPECT_FALSE(w.empty());
    return w.empty() ? policy::PodDisruptionBudgetStatus{} : w.back().Status;
  }
  std::vector<std::string> Drain() {
    std::vector<std::string> out;
    // Get would block on an empty queue, hence the length check first.
    while (controller_->queue()->Len() > 0) {
      auto k = controller_->queue()->Get();
      out.push_back(*k);
      // Without Done the key would stay in processing, and a later add of it would be held back
      // from the next drain.
      controller_->queue()->Done(*k);
    }
    // The order in which the lister returns budgets is not fixed, so sorting makes the result
    // comparable.
    std::sort(out.begin(), out.end());
    return out;
  }

  base::clock::FakeClock clock_;
  std::shared_ptr<client::corvane::Clientset> cs_;
  std::unique_ptr<client::informers::SharedInformerFactory> factory_;
  std::shared_ptr<FakeBudgets> api_ = std::make_shared<FakeBudgets>();
  std::shared_ptr<FakeRecorder> recorder_ = std::make_shared<FakeRecorder>();
  std::shared_ptr<DisruptionController> controller_;
};

// Allowed is healthy less desired, and not below 0. Percentages are taken of the expected count
// and rounded up.
TEST(DisruptionController, ComputesExpectedAndDesiredHealthy) {
  struct Case {
    const char* what;
    Budget budget;
    std::function<void(Fixture*)> setup;
    int32_t expected, desired, healthy, allowed;
  } cases[] = {
      {"minAvailable 2 of 3 ready pods", MakeBudget("b", IntOrString::FromInt(2)),
       [](Fixture* f) {
         for (auto n : {"a", "b", "c"}) f->PutPod(n, true);
       },
       3, 2, 3, 1},
      {"maxUnavailable 34% of a deployment of 3: rounded up to 2",
       MakeBudget("b", std::nullopt, IntOrString::FromString("34%")),
       [](Fixture* f) {
         // The scale comes from the deployment at the end of the owner chain, so 3 are expected
         // though only two pods exist. 34% of 3 is 1.02, rounded up to 2; desired is 3 - 2 = 1,
         // and 2 healthy leave 1 allowed.
         f->PutDeployment("web", 3);
         f->PutReplicaSet("web-1", 3, ControllerRef("Deployment", "web"));
         f->PutPod("a", true, ControllerRef("ReplicaSet", "web-1"));
         f->PutPod("b", true, ControllerRef("ReplicaSet", "web-1"));
       },
       3, 1, 2, 1},
      {"minAvailable 50% of a stateful set of 3", MakeBudget("b", IntOrString::FromString("50%")),
       [](Fixture* f) {
         // 50% of 3 is 1.5, rounded up to 2, which leaves 3 - 2 = 1 allowed.
         f->PutStatefulSet("db", 3);
         for (auto n : {"db-0", "db-1", "db-2"}) f->PutPod(n, true, ControllerRef("StatefulSet", "db"));
       },
       3, 2, 3, 1},
      {"maxUnavailable above the scale", MakeBudget("b", std::nullopt, IntOrString::FromInt(5)),
       [](Fixture* f) {
         // 2 - 5 would be negative, so desired stops at 0 and the one ready pod may go.
         f->PutReplicaSet("rs", 2);
         f->PutPod("a", true, ControllerRef("ReplicaSet", "rs"));
         f->PutPod("b", false, ControllerRef("ReplicaSet", "rs"));
       },
       2, 0, 1, 1},
      {"pods being deleted and unready pods are not healthy", MakeBudget("b", IntOrString::FromInt(1)),
       [](Fixture* f) {
         // All three pods count as expected, but only "c" is healthy, so 1 - 1 allows none.
         f->PutPod("a", true, std::nullopt, /*deleting=*/true);
         f->PutPod("b", false);
         f->PutPod("c", true);
       },
       3, 1, 1, 0},
      {"no pods yet", MakeBudget("b", IntOrString::FromInt(0)), [](Fixture*) {}, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    // A fresh fixture for each case keeps its pods and owners from leaking into the next.
    Fixture f;
    f.PutBudget(c.budget);
    c.setup(&f);
    ASSERT_FALSE(f.controller_->Sync("ns/b")) << c.what;
    auto st = f.LastWrite();
    EXPECT_EQ(st.ExpectedPods, c.expected) << c.what;
    EXPECT_EQ(st.DesiredHealthy, c.desired) << c.what;
    EXPECT_EQ(st.CurrentHealthy, c.healthy) << c.what;
    EXPECT_EQ(st.PodDisruptionsAllowed, c.allowed) << c.what;
    EXPECT_EQ(st.ObservedGeneration, 1) << c.what;
  }
}

// An empty selector and an absent one both select nothing, even with a pod in the namespace, and
// the sync still succeeds with a NoPods event.
TEST(DisruptionController, BudgetsThatCoverNoPods) {
  for (auto selector : {std::optional<metav1::LabelSelector>(metav1::LabelSelector{}),
                        std::optional<metav1::LabelSelector>()}) {
    Fixture f;
    auto b = MakeBudget("b", IntOrString::FromInt(0));
    b.Spec.Selector = selector;
    f.PutBudget(b);
    f.PutPod("a", true);
    ASSERT_FALSE(f.controller_->Sync("ns/b"));
    EXPECT_EQ(f.LastWrite().ExpectedPods, 0);
    EXPECT_EQ(f.LastWrite().PodDisruptionsAllowed, 0);
    EXPECT_EQ(f.recorder_->events(), std::vector<std::string>{"Normal NoPods No matching pods found"});
  }
}

TEST(DisruptionController, FailsSafeWhenAPodHasNoController) {
  Fixture f;
  auto b = MakeBudget("b", IntOrString::FromString("50%"));
  // Starting from non-zero values shows both that allowed drops to 0 and that the expected count
  // is kept.
  b.Status.PodDisruptionsAllowed = 3;
  b.Status.ExpectedPods = 7;
  f.PutBudget(b);
  f.PutPod("orphan", true);
  // A percentage needs the owners' scale, which this pod cannot give. The sync still reports
  // success, because the fail-safe status was written.
  ASSERT_FALSE(f.controller_->Sync("ns/b"));
  auto st = f.LastWrite();
  EXPECT_EQ(st.PodDisruptionsAllowed, 0);
  EXPECT_EQ(st.ExpectedPods, 7);  // the rest stays as it was
  EXPECT_EQ(f.recorder_->events(),
            (std::vector<std::string>{
                "Warning NoControllers found no controllers for pod \"orphan\"",
                "Warning CalculateExpectedPodCountFailed Failed to calculate the number of expected pods: found no "
                "controllers for pod \"orphan\""}));

  // Only when the fail-safe write fails too does the sync fail.
  f.api_->FailUpdates(2);
  // The cache still holds 3 allowed, so there is a change to write. The two refusals use up the
  // first attempt and its retry on a fresh copy.
  EXPECT_EQ(f.controller_->Sync("ns/b").Text(), "write refused");
}

// Of the four entries only "recent" stays. "stale" is past the two minutes while its pod still
// runs, hence the warning; "going" is already being deleted, and "gone" has no pod.
TEST(DisruptionController, RecentEvictionsKeepPodsOutOfTheHealthyCount) {
  Fixture f;
  auto now = f.clock_.Now();
  auto at = [](base::clock::Time t) {
    auto s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    return metav1::Time::Unix(s, 0);
  };
  auto b = MakeBudget("b", IntOrString::FromInt(1));
  b.Status.DisruptedPods = {{"recent", at(now - 1min)},
                            {"stale", at(now - 3min)},
                            {"going", at(now - 1min)},
                            {"gone", at(now - 1min)}};
  f.PutBudget(b);
  f.PutPod("recent", true);
  f.PutPod("stale", true);
  f.PutPod("going", true, std::nullopt, /*deleting=*/true);
  ASSERT_FALSE(f.controller_->Sync("ns/b"));
  auto st = f.LastWrite();
  EXPECT_EQ(st.DisruptedPods, (std::map<std::string, metav1::Time>{{"recent", at(now - 1min)}}));
  EXPECT_EQ(st.CurrentHealthy, 1);  // only "stale" counts again
  EXPECT_EQ(f.recorder_->events(),
            std::vector<std::string>{"Warning NotDeleted Pod was expected by PDB ns/b to be deleted but it wasn't"});

  // Synced again when the recent entry expires.
  f.clock_.Step(59s);
  // The entry is one minute old and lasts two, so the recheck is due after 60 seconds and not at
  // 59.
  EXPECT_EQ(f.controller_->recheck_queue()->Len(), 0);
  f.clock_.Step(1s);
  EXPECT_EQ(f.controller_->recheck_queue()->Get(), std::optional<std::string>("ns/b"));
}

TEST(DisruptionController, PodEventsQueueEveryBudgetThatSelectsThePod) {
  Fixture f;
  f.PutBudget(MakeBudget("one", IntOrString::FromInt(1)));
  f.PutBudget(MakeBudget("two", IntOrString::FromInt(1)));
  f.PutBudget(MakeBudget("other", IntOrString::FromInt(1), std::nullopt, {{"app", "db"}}));
  v1::Pod p;
  p.ObjectMeta.Name = "a";
  p.ObjectMeta.Namespace = "ns";
  p.ObjectMeta.Labels = {{"app", "web"}};
  f.controller_->AddPod(Ref(p));
  EXPECT_EQ(f.Drain(), (std::vector<std::string>{"ns/one", "ns/two"}));
  EXPECT_EQ(f.recorder_->events(), std::vector<std::string>{
                                       "Warning MultiplePodDisruptionBudgets Pod \"ns\"/\"a\" matches multiple "
                                       "PodDisruptionBudgets."});
  // The tombstone carries the last known pod, whose labels are enough to find the same budgets
  // again.
  f.controller_->DeletePod(cache::Item::Tombstone("ns/a", Ref(p)));
  EXPECT_EQ(f.Drain(), (std::vector<std::string>{"ns/one", "ns/two"}));
}

TEST(DisruptionController, WritesOnlyChangesAndRetriesOnAFreshCopy) {
  Fixture f;
  f.PutBudget(MakeBudget("b", IntOrString::FromInt(1)));
  f.PutPod("a", true);
  f.api_->FailUpdates(1);
  ASSERT_FALSE(f.controller_->Sync("ns/b"));
  EXPECT_EQ(f.api_->writes().size(), 2u);
  // The first attempt works from the cached budget; only the retry reads afresh.
  EXPECT_EQ(f.api_->gets(), 1);
  EXPECT_EQ(f.LastWrite().CurrentHealthy, 1);

  // The cache now holds what was written: nothing more to write.
  auto stored = f.api_->Get("ns", "b").first;
  // Does what a watch would do: brings the written status into the cache.
  f.PutBudget(stored);
  ASSERT_FALSE(f.controller_->Sync("ns/b"));
  EXPECT_EQ(f.api_->writes().size(), 2u);
  // A key whose budget is gone is no error, so it needs no retry.
  ASSERT_FALSE(f.controller_->Sync("ns/missing"));
}

}  // namespace
}  // namespace unicorv::pkg::controller::disruption
