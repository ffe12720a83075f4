/*
 * Drives the controller template for both kinds by calling its handlers and Sync directly, with no
 * worker threads or server. A fixture fills the informer caches by hand and replaces pod control,
 * object storage and clock with fakes, so a test decides what the controller sees and when time
 * passes. Most tests put an object and its pods in place, run a sync, then check the requested pod
 * changes, the status writes, the expectations, the queued keys or the log lines. Cache and stored
 * copy are separate, which lets tests make one stale.
 */
#include "pkg/controller/replicaset/replica_set.h"
#include "pkg/controller/replicaset/conditions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>

#include "base/mutex.h"
#include "base/testing/log_capture.h"
#include "machinery/api/errors/errors.h"
#include "machinery/util/runtime/runtime.h"
#include "pkg/controller/replication/replication_controller.h"
#include "pkg/controller/testing/fake_pod_control.h"

namespace unicorv::pkg::controller::replicaset {
namespace {

using namespace std::chrono_literals;
namespace apierrors = ::unicorv::machinery::api::errors;
using testing::FakePodControl;

// The stored copies of the controlled objects: fresh reads and status writes.
template <typename T>
class FakeObjectClient final : public ObjectClient<T> {
 public:
  void Put(const T& o) {
    base::MutexLock l(mu_);
    stored_[o.ObjectMeta.Namespace + "/" + o.ObjectMeta.Name] = o;
  }
  // Runs inside every status write, before it is stored.
  void OnUpdate(std::function<void()> f) {
    base::MutexLock l(mu_);
    on_update_ = std::move(f);
  }
  // The errors are handed out one per write, in order, and replace those left from an earlier
  // call. Once they run out, writes succeed again.
  void FailUpdates(std::vector<Error> errs) {
    base::MutexLock l(mu_);
    update_errs_ = std::move(errs);
  }
  // Holds every attempted write, including the refused ones, so its size counts requests and not
  // successes.
  std::vector<T> updates() {
    base::MutexLock l(mu_);
    return updates_;
  }
  std::pair<T, Error> Get(const std::string& ns, const std::string& name) override {
    base::MutexLock l(mu_);
    auto it = stored_.find(ns + "/" + name);
    if (it == stored_.end()) return {T{}, Error(apierrors::NewNotFound({"extensions", "replicasets"}, name))};
    return {it->second, {}};
  }
  // A successful write changes the stored copy alone; the informer's cache keeps the old object
  // until the test calls PutObject, as with a cache that lags behind.
  std::pair<T, Error> UpdateStatus(const T& o) override {
    base::MutexLock l(mu_);
    // The callback runs with mu_ held, so it must not call back into this client. The tests use it
    // just to step the fake clock, which makes the write appear slow.
    if (on_update_) on_update_();
    updates_.push_back(o);
    if (!update_errs_.empty()) {
      Error e = update_errs_.front();
      update_errs_.erase(update_errs_.begin());
      return {T{}, e};
    }
    // Resource versions are not compared, so a conflict arises only where a test injects one with
    // FailUpdates.
    stored_[o.ObjectMeta.Namespace + "/" + o.ObjectMeta.Name] = o;
    return {o, {}};
  }

 private:
  base::Mutex mu_;
  std::map<std::string, T> stored_ GUARDED_BY(mu_);
  std::vector<T> updates_ GUARDED_BY(mu_);
  std::vector<Error> update_errs_ GUARDED_BY(mu_);
  std::function<void()> on_update_ GUARDED_BY(mu_);
};

// The informers' caches are filled by hand; the factory never starts, so no
// request leaves the test.
template <typename K>
class Fixture {
 public:
  using Object = typename K::Object;
  // The default burst is far above the pod counts used here, so one sync does all the scaling
  // unless a test passes a smaller number.
  explicit Fixture(int burst = 500) {
    client::rest::Config c;
    c.Host = "http://127.0.0.1:1";
    c.QPS = -1;
    cs_ = *client::corvane::Clientset::NewForConfig(c);
    factory_ = std::make_unique<client::informers::SharedInformerFactory>(cs_, 0s);
    Options o;
    // Supplying a pod control also keeps the controller's constructor from setting up event
    // recording, so no events are sent either.
    o.pod_control = pods_;
    o.clock = &clock_;
    // The two branches differ only in where the factory keeps the kind's informer and lister.
    if constexpr (std::is_same_v<K, ReplicaSetKind>) {
      auto rs = factory_->Extensions().V1beta1().ReplicaSets();
      informer_ = rs.Informer();
      controller_ = Controller<K>::New(rs.Informer(), rs.Lister(), PodInformer(), factory_->Core().V1().Pods().Lister(),
                                       cs_, burst, o, api_);
    } else {
      auto rc = factory_->Core().V1().ReplicationControllers();
      informer_ = rc.Informer();
      controller_ = Controller<K>::New(rc.Informer(), rc.Lister(), PodInformer(), factory_->Core().V1().Pods().Lister(),
                                       cs_, burst, o, api_);
    }
  }
  std::shared_ptr<cache::SharedIndexInformer> PodInformer() { return factory_->Core().V1().Pods().Informer(); }

  // Puts the object in the cache that Sync reads and in the store that fresh reads and status
  // writes use. A test that wants the two to disagree follows this with api_->Put.
  void PutObject(const Object& o) {
    ASSERT_TRUE(informer_->GetIndexer()->Update(Ref(o)).ok());
    api_->Put(o);
  }
  template <typename T>
  static cache::ObjectRef Ref(const T& o) {
    return std::make_shared<const machinery::runtime::Object>(machinery::runtime::Object::From(o));
  }
  // Changes the cache without calling any handler; a test that wants the event passes the returned
  // reference to AddPod, UpdatePod or DeletePod. The check is EXPECT because ASSERT can't be used
  // in a function that returns a value.
  cache::ObjectRef PutPod(const v1::Pod& p) {
    auto ref = Ref(p);
    EXPECT_TRUE(PodInformer()->GetIndexer()->Update(ref).ok());
    return ref;
  }
  void RemovePod(const cache::ObjectRef& ref) { ASSERT_TRUE(PodInformer()->GetIndexer()->Delete(ref).ok()); }

  // The pods the fake created so far, stored in the cache and announced.
  void ObserveCreatedPods() {
    for (const auto& c : pods_->creates()) {
      v1::Pod p;
      p.ObjectMeta.Namespace = c.ns;
      // The counter runs on across calls, so pods of a later round don't overwrite earlier ones in
      // the cache.
      p.ObjectMeta.Name = "made-" + std::to_string(made_++);
      p.ObjectMeta.Labels = c.tmpl.ObjectMeta.Labels;
      // The reference from the create request is what lets AddPod find the owner and lower its
      // expectation.
      p.ObjectMeta.OwnerReferences = {*c.ref};
      p.ObjectMeta.ResourceVersion = "1";
      controller_->AddPod(PutPod(p));
    }
    // Later counts therefore start from zero: creates() afterwards holds just the pods requested
    // since this call.
    pods_->Clear();
  }
  // Takes every key that is waiting and marks it done at once, so the same key can be queued
  // again. The length is checked first because Get waits on an empty queue.
  std::vector<std::string> Drain() {
    std::vector<std::string> out;
    while (controller_->queue()->Len() > 0) {
      auto k = controller_->queue()->Get();
      out.push_back(*k);
      controller_->queue()->Done(*k);
    }
    return out;
  }

  // The keys that a delayed add hands over (from another thread) within a
  // second.
  std::vector<std::string> DrainDelayed() {
    // Waits in real time, up to 100 times 10 ms, because stepping the fake clock only makes the
    // delay fall due; another thread still has to move the key into the queue.
    for (int i = 0; i < 100 && controller_->queue()->Len() == 0; ++i) std::this_thread::sleep_for(10ms);
    return Drain();
  }
  // No delayed add fell due: none arrives within 50 ms.
  bool NothingDelayedArrives() {
    std::this_thread::sleep_for(50ms);
    return controller_->queue()->Len() == 0;
  }

  // Declared ahead of controller_, which holds its address: members are destroyed in reverse
  // order, so the clock outlives the controller.
  base::clock::FakeClock clock_;
  std::shared_ptr<client::corvane::Clientset> cs_;
  std::unique_ptr<client::informers::SharedInformerFactory> factory_;
  std::shared_ptr<FakePodControl> pods_ = std::make_shared<FakePodControl>();
  std::shared_ptr<FakeObjectClient<Object>> api_ = std::make_shared<FakeObjectClient<Object>>();
  std::shared_ptr<cache::SharedIndexInformer> informer_;
  std::shared_ptr<Controller<K>> controller_;
  int made_ = 0;
};

// Selector and template share the same labels, so pods made from the template are selected. The
// generation is 1 while the observed generation starts at 0, so the first sync of such an object
// has a status to write even if no count changed. The UID follows from the name: "web" gets
// "web-uid".
extensions::ReplicaSet MakeRS(std::string name, int32_t replicas, std::map<std::string, std::string> labels = {{"app", "web"}}) {
  extensions::ReplicaSet rs;
  rs.ObjectMeta.Name = std::move(name);
  rs.ObjectMeta.Namespace = "ns";
  rs.ObjectMeta.UID = rs.ObjectMeta.Name + "-uid";
  rs.ObjectMeta.Generation = 1;
  rs.Spec.Replicas = replicas;
  rs.Spec.Selector = metav1::LabelSelector{labels, {}};
  rs.Spec.Template.ObjectMeta.Labels = labels;
  return rs;
}

// A pod that the given replica set owns and that counts as active but not ready, since it has no
// Ready condition. An empty node name makes it unbound, which puts it first in line for deletion.
v1::Pod OwnedPod(const extensions::ReplicaSet& rs, std::string name, std::string node = "n1") {
  v1::Pod p;
  p.ObjectMeta.Name = std::move(name);
  p.ObjectMeta.Namespace = rs.ObjectMeta.Namespace;
  p.ObjectMeta.UID = p.ObjectMeta.Name + "-uid";
  p.ObjectMeta.ResourceVersion = "1";
  p.ObjectMeta.Labels = rs.Spec.Template.ObjectMeta.Labels;
  p.ObjectMeta.OwnerReferences = {
      {"extensions/v1beta1", "ReplicaSet", rs.ObjectMeta.Name, rs.ObjectMeta.UID, true, true}};
  p.Spec.NodeName = std::move(node);
  p.Status.Phase = "Running";
  return p;
}

// Five pods with a burst of 2 take three rounds: 2, 2 and 1. Each round has to wait until the pods
// of the one before have been observed.
TEST(ReplicaSetController, CreatesInBurstsGatedByExpectations) {
  Fixture<ReplicaSetKind> f(/*burst=*/2);
  auto rs = MakeRS("web", 5);
  f.PutObject(rs);
  // An Error converts to true when it holds a failure, so ASSERT_FALSE on a sync means that it
  // succeeded.
  ASSERT_FALSE(f.controller_->Sync("ns/web"));
  auto creates = f.pods_->creates();
  ASSERT_EQ(creates.size(), 2u);
  EXPECT_EQ(*creates[0].ref,
            (metav1::OwnerReference{"extensions/v1beta1", "ReplicaSet", "web", "web-uid", true, true}));
  EXPECT_EQ(creates[0].tmpl.ObjectMeta.Labels, rs.Spec.Template.ObjectMeta.Labels);

  // Nothing more until the informer has seen both pods.
  ASSERT_FALSE(f.controller_->Sync("ns/web"));
  // The cache still shows no pods, so without the expectations this sync would have asked for two
  // more.
  EXPECT_EQ(f.pods_->creates().size(), 2u);
  f.ObserveCreatedPods();
  // Both pod events queued the same key, and the queue merged them into one entry.
  EXPECT_EQ(f.Drain(), std::vector<std::string>{"ns/web"});
  ASSERT_FALSE(f.controller_->Sync("ns/web"));
  EXPECT_EQ(f.pods_->creates().size(), 2u);
  f.ObserveCreatedPods();
  ASSERT_FALSE(f.controller_->Sync("ns/web"));
  // Four pods are in the cache now, so just the fifth is asked for.
  EXPECT_EQ(f.pods_->creates().size(), 1u);

  // A lost event blocks no longer than the expectations' time-out.
  ASSERT_FALSE(f.controller_->Sync("ns/web"));
  EXPECT_EQ(f.pods_->creates().size(), 1u);
  // The fifth pod is deliberately not announced. Once the expectations have expired, the sync
  // trusts the cache again, sees 4 of 5 and creates another, which brings the list to 2.
  f.clock_.Step(kExpectationsTimeout + 1s);
  ASSERT_FALSE(f.controller_->Sync("ns/web"));
  EXPECT_EQ(f.pods_->creates().size(), 2u);

  auto updates = f.api_->updates();
  ASSERT_FALSE(updates.empty());
  // The status counts pods in the cache, so the two requested but unseen ones are not included.
  EXPECT_EQ(updates.back().Status.Replicas, 4);
  EXPECT_EQ(updates.back().Status.FullyLabeledReplicas, 4);
  EXPECT_EQ(updates.back().Status.ObservedGeneration, 1);
}

TEST(ReplicaSetController, DeletesInOrderAndCountsOnlyAwaitedPods) {
  struct Case {
    const char* what;
    int32_t desired;
    std::vector<std::string> want_deleted;
  } cases[] = {
      // The unbound pod goes first when some are kept.
      {"scale 3 to 2", 2, {"ns/c"}},
      // Scaling to zero deletes them all (in parallel: any order).
      {"scale 3 to 0", 0, {"ns/a", "ns/b", "ns/c"}},
  };
  for (const auto& c : cases) {
    Fixture<ReplicaSetKind> f;
    auto rs = MakeRS("web", c.desired);
    f.PutObject(rs);
    f.PutPod(OwnedPod(rs, "a"));
    f.PutPod(OwnedPod(rs, "b"));
    auto unbound = f.PutPod(OwnedPod(rs, "c", ""));
    ASSERT_FALSE(f.controller_->Sync("ns/web")) << c.what;
    auto deleted = f.pods_->deletes();
    std::sort(deleted.begin(), deleted.end());
    EXPECT_EQ(deleted, c.want_deleted) << c.what;
    // The deletions were requested but no event has reported them, so they are still awaited.
    EXPECT_FALSE(f.controller_->expectations().SatisfiedExpectations("ns/web")) << c.what;
  }

  Fixture<ReplicaSetKind> f;
  auto rs = MakeRS("web", 1);
  f.PutObject(rs);
  auto a = f.PutPod(OwnedPod(rs, "a"));
  auto b = f.PutPod(OwnedPod(rs, "b", ""));
  ASSERT_FALSE(f.controller_->Sync("ns/web"));
  ASSERT_EQ(f.pods_->deletes(), std::vector<std::string>{"ns/b"});
  f.Drain();
  // Pod a belongs to the replica set, but the sync asked for b to go. Were deletions merely
  // counted, this event would wrongly satisfy the expectation.
  f.controller_->DeletePod(a);  // not awaited: counts for nothing
  EXPECT_FALSE(f.controller_->expectations().SatisfiedExpectations("ns/web"));
  // A tombstone is what an informer delivers when it missed the deletion itself. It has to lower
  // the expectation just as a plain pod would.
  f.controller_->DeletePod(cache::Item::Tombstone("ns/b", b));
  EXPECT_TRUE(f.controller_->expectations().SatisfiedExpectations("ns/web"));
  // Both deletions queued the owner, including the one that lowered nothing, and the two entries
  // merged.
  EXPECT_EQ(f.Drain(), std::vector<std::string>{"ns/web"});
}

TEST(ReplicaSetController, FailedCreationsLowerExpectationsAndSetTheCondition) {
  Fixture<ReplicaSetKind> f;
  auto rs = MakeRS("web", 2);
  f.PutObject(rs);
  // The two creations run in parallel and either failure may be kept as the first, so both carry
  // the same text to make the result certain.
  f.pods_->FailCreates({Error(base::Internal("quota exceeded")), Error(base::Internal("quota exceeded"))});
  Error err = f.controller_->Sync("ns/web");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "quota exceeded");
  // Each refused creation took back its own share, so the retry isn't held up until the time-out.
  EXPECT_TRUE(f.controller_->expectations().SatisfiedExpectations("ns/web"));
  auto updates = f.api_->updates();
  // The status is written although the sync fails; that is how the condition reaches the user.
  ASSERT_EQ(updates.size(), 1u);
  ASSERT_EQ(updates[0].Status.Conditions.size(), 1u);
  const auto& cond = updates[0].Status.Conditions[0];
  EXPECT_EQ(cond.Type, "ReplicaFailure");
  EXPECT_EQ(cond.Status, "True");
  EXPECT_EQ(cond.Reason, "FailedCreate");
  EXPECT_EQ(cond.Message, "quota exceeded");

  // The next sync that creates without error clears it.
  f.PutObject(updates[0]);
  // The cache now holds the object with the condition, as after an informer update, and no
  // refusals are left. Both pods are created and the empty error removes the condition.
  ASSERT_FALSE(f.controller_->Sync("ns/web"));
  EXPECT_TRUE(f.api_->updates().back().Status.Conditions.empty());
}

// The failure condition: its reason follows the direction of the failed
// change, and a failure that lasts keeps the first reason, message and time.
TEST(ReplicaSetController, FailureConditionByDirectionAndKeptWhileFailing) {
  Fixture<ReplicaSetKind> f;
  auto rs = MakeRS("web", 2);
  std::vector<PodRef> pods;
  for (const char* name : {"a", "b", "c"}) pods.push_back(std::make_shared<v1::Pod>(OwnedPod(rs, name)));
  const Error failed(base::Internal("quota exceeded"));
  extensions::ReplicaSetCondition first;
  first.Type = "ReplicaFailure";
  first.Status = "True";
  first.Reason = "FailedCreate";
  first.Message = "the first failure";
  // An old, fixed time, so that a condition rebuilt with the controller's clock would show.
  first.LastTransitionTime = metav1::Time::Unix(100, 0);
  struct Case {
    const char* name;
    size_t pods;
    std::vector<extensions::ReplicaSetCondition> before;
    std::string reason, message;
  };
  // Two pods are desired. Three with an error means a deletion failed, two gives no direction and
  // so no reason. In the last case three pods would mean FailedDelete, but the condition already
  // there wins.
  const Case cases[] = {
      {"too many pods", 3, {}, "FailedDelete", "quota exceeded"},
      {"as many as desired", 2, {}, "", "quota exceeded"},
      {"still failing", 3, {first}, "FailedCreate", "the first failure"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto obj = rs;
    obj.Status.Conditions = c.before;
    // Calls the calculation directly with the first c.pods pods, so no sync or actual failure is
    // needed.
    auto status = f.controller_->CalculateStatus(obj, {pods.begin(), pods.begin() + c.pods}, failed);
    ASSERT_EQ(status.Conditions.size(), 1u);
    EXPECT_EQ(status.Conditions[0].Reason, c.reason);
    EXPECT_EQ(status.Conditions[0].Message, c.message);
    if (!c.before.empty()) EXPECT_EQ(status.Conditions[0].LastTransitionTime, first.LastTransitionTime);
  }
}

// The condition operations: setting keeps a condition whose status and
// reason are unchanged and otherwise replaces every one of its type at the
// end; getting and removing go by type.
TEST(ReplicaSetConditions, SetGetAndRemoveByType) {
  using Cond = extensions::ReplicaSetCondition;
  const metav1::Time then = metav1::Time::Unix(100, 0), now = metav1::Time::Unix(200, 0);
  auto cond = [](const char* type, const char* status, const char* reason, const char* message,
                 const metav1::Time& at) { return NewReplicaSetCondition<Cond>(type, status, reason, message, at); };
  const Cond failure = cond("ReplicaFailure", "True", "FailedCreate", "first", then);
  const Cond other = cond("Other", "True", "", "", then);
  EXPECT_EQ(failure.Type, "ReplicaFailure");
  EXPECT_EQ(failure.Status, "True");
  EXPECT_EQ(failure.Reason, "FailedCreate");
  EXPECT_EQ(failure.Message, "first");
  EXPECT_EQ(failure.LastTransitionTime, then);

  struct Case {
    const char* name;
    std::vector<Cond> before;
    Cond set;
    std::vector<Cond> after;
  };
  // Of the three variants, this one differs from failure just in message and time, which isn't
  // enough to replace it; the next changes the reason and the last the status, and either of those
  // is.
  const Cond again = cond("ReplicaFailure", "True", "FailedCreate", "second", now);
  const Cond deleting = cond("ReplicaFailure", "True", "FailedDelete", "second", now);
  const Cond cleared = cond("ReplicaFailure", "False", "FailedCreate", "second", now);
  const Case cases[] = {
      {"new", {other}, failure, {other, failure}},
      {"same status and reason: time and message stay", {failure, other}, again, {failure, other}},
      {"another reason replaces it at the end", {failure, other}, deleting, {other, deleting}},
      {"another status replaces it", {failure}, cleared, {cleared}},
      {"every one of the type goes", {failure, other, deleting}, cleared, {other, cleared}},
  };
  // Compares whole lists, so the position of a replaced condition is checked along with its
  // contents.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    extensions::ReplicaSetStatus status;
    status.Conditions = c.before;
    SetCondition(status, c.set);
    EXPECT_EQ(status.Conditions, c.after);
  }

  extensions::ReplicaSetStatus status;
  status.Conditions = {failure, other, deleting};
  ASSERT_TRUE(GetCondition(status, "ReplicaFailure"));
  // Two conditions of the type are present, and the first one is returned.
  EXPECT_EQ(*GetCondition(status, "ReplicaFailure"), failure);
  EXPECT_FALSE(GetCondition(status, "Missing"));
  EXPECT_EQ(FilterOutCondition(status.Conditions, "ReplicaFailure"), std::vector<Cond>{other});
  RemoveCondition(status, "ReplicaFailure");
  EXPECT_EQ(status.Conditions, std::vector<Cond>{other});
  // Removing a type that isn't there leaves the list as it was.
  RemoveCondition(status, "Missing");
  EXPECT_EQ(status.Conditions, std::vector<Cond>{other});
}

TEST(ReplicaSetController, StatusWrites) {
  Fixture<ReplicaSetKind> f;
  auto rs = MakeRS("web", 1);
  // Observed and current generation are both 4, and the counts match the single pod added below,
  // so the status is already what a sync would calculate.
  rs.ObjectMeta.Generation = 4;
  rs.Status.Replicas = 1;
  rs.Status.FullyLabeledReplicas = 1;
  rs.Status.ObservedGeneration = 4;
  f.PutObject(rs);
  f.PutPod(OwnedPod(rs, "a"));
  ASSERT_FALSE(f.controller_->Sync("ns/web"));
  EXPECT_TRUE(f.api_->updates().empty());  // nothing changed: no request

  // A conflict is retried once on the stored copy, with the generation the
  // sync started from.
  rs.ObjectMeta.Generation = 5;
  f.PutObject(rs);
  auto stored = rs;
  // Differs from the cached copy in the resource version alone, so the version on the second write
  // shows which copy it was built on.
  stored.ObjectMeta.ResourceVersion = "9";
  f.api_->Put(stored);
  f.api_->FailUpdates({Error(apierrors::NewConflict({"extensions", "replicasets"}, "web", Error(base::Internal("x"))))});
  ASSERT_FALSE(f.controller_->Sync("ns/web"));
  auto updates = f.api_->updates();
  // The refused first attempt is recorded as well, hence 2.
  ASSERT_EQ(updates.size(), 2u);
  EXPECT_EQ(updates[1].ObjectMeta.ResourceVersion, "9");
  EXPECT_EQ(updates[1].Status.ObservedGeneration, 5);

  // The conflict came from this controller's own earlier write, which the
  // cache has not seen yet: the stored copy already holds it, no second write.
  rs.ObjectMeta.Generation = 6;
  rs.Status.ObservedGeneration = 5;
  f.PutObject(rs);
  stored = rs;
  stored.ObjectMeta.ResourceVersion = "11";
  // The observed generation is already 6 here while the cached copy says 5. After the conflict the
  // fresh read therefore matches the wanted status and ends the attempts.
  stored.Status.ObservedGeneration = 6;
  f.api_->Put(stored);
  f.api_->FailUpdates({Error(apierrors::NewConflict({"extensions", "replicasets"}, "web", Error(base::Internal("x"))))});
  ASSERT_FALSE(f.controller_->Sync("ns/web"));
  // Two writes from the step before plus the one refused here; a needless retry would have made it
  // 4.
  EXPECT_EQ(f.api_->updates().size(), 3u);

  // Two failures: the sync fails.
  rs.ObjectMeta.Generation = 7;
  f.PutObject(rs);
  // The first error leads to a fresh read and a second write; the sync then returns the error of
  // that last write, not of the first.
  f.api_->FailUpdates({Error(base::Internal("down")), Error(base::Internal("still down"))});
  EXPECT_EQ(f.controller_->Sync("ns/web").Text(), "still down");
}

TEST(ReplicaSetController, PodEventsQueueTheirOwners) {
  Fixture<ReplicaSetKind> f;
  // Both replica sets get the default labels, so each selects any pod labelled app=web.
  auto web = MakeRS("web", 1);
  auto web2 = MakeRS("web2", 1);
  f.PutObject(web);
  f.PutObject(web2);

  v1::Pod orphan = OwnedPod(web, "o");
  orphan.ObjectMeta.OwnerReferences.clear();
  // An extra label doesn't stop the match, and it shows that the message prints the pod's full
  // label set.
  orphan.ObjectMeta.Labels["tier"] = "front";
  auto orphan_ref = f.PutPod(orphan);
  {
    base::testing::LogCapture log;
    f.controller_->AddPod(orphan_ref);  // matched by both: both queued, and the user told
    const std::string said = "user error! more than one ReplicaSet is selecting pods with labels: map[app:web tier:front]";
    auto lines = log.Lines();
    // Compares just the end of the line, since the logger puts its own prefix in front.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(said); }));
  }
  auto queued = f.Drain();
  std::sort(queued.begin(), queued.end());
  EXPECT_EQ(queued, (std::vector<std::string>{"ns/web", "ns/web2"}));

  f.controller_->DeletePod(orphan_ref);  // an orphan's deletion concerns nobody
  f.controller_->UpdatePod(orphan_ref, orphan_ref);  // same resource version: a resync
  EXPECT_TRUE(f.Drain().empty());

  // An owner reference naming a recreated replica set (another UID) is no owner.
  v1::Pod stale = OwnedPod(web, "s");
  // The name still resolves to the present replica set, so the UID alone tells the two apart.
  stale.ObjectMeta.OwnerReferences[0].UID = "old-uid";
  f.controller_->AddPod(f.PutPod(stale));
  // The pod's labels match web, but having a controller reference keeps it from being offered to
  // others as an orphan.
  EXPECT_TRUE(f.Drain().empty());

  // A label change of an owned pod queues the owner.
  v1::Pod owned = OwnedPod(web, "p");
  auto before = f.PutPod(owned);
  // The labels no longer match the selector, but the reference still names web, which has to sync
  // in order to release the pod.
  owned.ObjectMeta.Labels = {{"app", "other"}};
  owned.ObjectMeta.ResourceVersion = "2";
  f.controller_->UpdatePod(before, f.PutPod(owned));
  EXPECT_EQ(f.Drain(), std::vector<std::string>{"ns/web"});
}

// A pod that turns ready, and a sync that finds every pod ready but not yet
// available, queue the replica set again for when availability is due.
TEST(ReplicaSetController, AvailabilityIsCheckedAgainAfterMinReadySeconds) {
  Fixture<ReplicaSetKind> f;
  auto rs = MakeRS("web", 1);
  rs.Spec.MinReadySeconds = 10;
  f.PutObject(rs);
  v1::Pod pod = OwnedPod(rs, "a");
  auto before = f.PutPod(pod);
  // Taken from the fake clock, as the controller judges availability by that clock and not by the
  // real time.
  auto now = std::chrono::duration_cast<std::chrono::seconds>(f.clock_.Now().time_since_epoch()).count();
  pod.Status.Conditions = {{"Ready", "True", {}, metav1::Time::Unix(now, 0), "", ""}};
  pod.ObjectMeta.ResourceVersion = "2";
  auto ready = f.PutPod(pod);

  f.controller_->UpdatePod(before, ready);
  EXPECT_EQ(f.Drain(), std::vector<std::string>{"ns/web"});
  // The handler's delay is MinReadySeconds plus one, 11 seconds here, so after 10 the key must not
  // have come yet.
  f.clock_.Step(10s);
  EXPECT_TRUE(f.NothingDelayedArrives());
  f.clock_.Step(1s);
  EXPECT_EQ(f.DrainDelayed(), std::vector<std::string>{"ns/web"});

  // The fake clock has moved 10 + 1 seconds, so the pod now counts as having turned ready at this
  // very moment and isn't available.
  pod.Status.Conditions[0].LastTransitionTime = metav1::Time::Unix(now + 11, 0);
  f.PutPod(pod);
  ASSERT_FALSE(f.controller_->Sync("ns/web"));
  ASSERT_EQ(f.api_->updates().back().Status.ReadyReplicas, 1);
  ASSERT_EQ(f.api_->updates().back().Status.AvailableReplicas, 0);
  // The delay set by Sync is 10 seconds without the extra one: nothing arrives after 9, and the
  // key comes at the tenth.
  f.clock_.Step(9s);
  EXPECT_TRUE(f.NothingDelayedArrives());
  f.clock_.Step(1s);
  EXPECT_EQ(f.DrainDelayed(), std::vector<std::string>{"ns/web"});
}

TEST(ReplicaSetController, AdoptionRefusedWhenTheStoredObjectIsAnother) {
  Fixture<ReplicaSetKind> f;
  auto rs = MakeRS("web", 1);
  f.PutObject(rs);
  auto recreated = rs;
  recreated.ObjectMeta.UID = "new-uid";
  // Changes the store alone, so the cache still shows web-uid while the fresh read made before an
  // adoption finds new-uid.
  f.api_->Put(recreated);
  v1::Pod orphan = OwnedPod(rs, "o");
  // Without an owner but with matching labels, the pod is one that the sync wants to adopt, which
  // is what triggers the fresh read.
  orphan.ObjectMeta.OwnerReferences.clear();
  f.PutPod(orphan);
  Error err = f.controller_->Sync("ns/web");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("original ReplicaSet ns/web is gone: got uid new-uid, wanted web-uid"), std::string::npos)
      << err.Text();
  EXPECT_TRUE(f.pods_->patches().empty());
  // The sync ended at the failed claim, before scaling, so it created nothing although it had 0 of
  // 1 pods.
  EXPECT_TRUE(f.pods_->creates().empty());

  // Gone from the cache: its expectations are dropped, success.
  ASSERT_TRUE(f.controller_->expectations().ExpectCreations("ns/gone", 1).ok());
  // The object was never in the cache, so the expectation set above belongs to nothing and the
  // sync counts as done.
  EXPECT_FALSE(f.controller_->Sync("ns/gone"));
  EXPECT_EQ(f.controller_->expectations().GetExpectations("ns/gone"), nullptr);
}

TEST(ReplicationManager, CreatesPodsOwnedByTheCoreKind) {
  Fixture<replication::ReplicationControllerKind> f;
  v1::ReplicationController rc;
  rc.ObjectMeta.Name = "db";
  rc.ObjectMeta.Namespace = "ns";
  rc.ObjectMeta.UID = "db-uid";
  rc.Spec.Replicas = 2;
  rc.Spec.Selector = {{"app", "db"}};
  // A replication controller's template is optional, unlike the replica set's, so it has to be put
  // in place before its labels can be set.
  rc.Spec.Template.emplace();
  // The template has one label more than the selector. Being fully labelled is judged by the
  // template, so the new pods must carry both labels to be counted there.
  rc.Spec.Template->ObjectMeta.Labels = {{"app", "db"}, {"tier", "back"}};
  f.PutObject(rc);
  ASSERT_FALSE(f.controller_->Sync("ns/db"));
  auto creates = f.pods_->creates();
  ASSERT_EQ(creates.size(), 2u);
  // The reference names the core version "v1" and this kind, although the template code that
  // creates the pods is the same for both.
  EXPECT_EQ(*creates[0].ref, (metav1::OwnerReference{"v1", "ReplicationController", "db", "db-uid", true, true}));
  f.ObserveCreatedPods();
  ASSERT_FALSE(f.controller_->Sync("ns/db"));
  auto last = f.api_->updates().back();
  EXPECT_EQ(last.Status.Replicas, 2);
  EXPECT_EQ(last.Status.FullyLabeledReplicas, 2);
}

// A slow sync logs its timeline after its finishing line; a quick one, and
// every replica set sync, logs none.
TEST(ReplicationManager, SlowSyncLogsItsTimeline) {
  Fixture<replication::ReplicationControllerKind> f;
  v1::ReplicationController rc;
  rc.ObjectMeta.Name = "db";
  rc.ObjectMeta.Namespace = "ns";
  rc.ObjectMeta.UID = "db-uid";
  rc.Spec.Replicas = 1;
  rc.Spec.Selector = {{"app", "db"}};
  rc.Spec.Template.emplace();
  rc.Spec.Template->ObjectMeta.Labels = {{"app", "db"}};
  f.PutObject(rc);
  auto timelines = [](base::testing::LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& l : log.Lines()) {
      if (l.find("syncReplicationController") != std::string::npos) out.push_back(l);
    }
    return out;
  };
  {
    base::testing::LogCapture log;
    ASSERT_FALSE(f.controller_->Sync("ns/db"));
    // The fake clock stood still during this sync, so its duration was zero.
    EXPECT_TRUE(timelines(log).empty());
  }
  f.ObserveCreatedPods();
  // 300 ms pass within the status write, which is over the 250 ms limit for logging the timeline.
  f.api_->OnUpdate([&f] { f.clock_.Step(std::chrono::milliseconds(300)); });
  // With the created pod observed, the replica count goes from 0 to 1 and a write is due. Counting
  // the writes guards against a sync that was quick because it had nothing to write.
  const size_t writes = f.api_->updates().size();
  base::testing::LogCapture log;
  ASSERT_FALSE(f.controller_->Sync("ns/db"));
  ASSERT_EQ(f.api_->updates().size(), writes + 1);  // the slow write happened
  auto lines = timelines(log);
  ASSERT_EQ(lines.size(), 1u);
  const std::string& t = lines[0];
  EXPECT_TRUE(t.starts_with("Trace \"syncReplicationController: ns/db\"")) << t;
  // The steps have to appear in the order Sync takes them, so their positions in the text are
  // compared.
  size_t a = t.find("ReplicationController restored"), b = t.find("Expectations restored"),
         c = t.find("manageReplicas done");
  ASSERT_NE(a, std::string::npos) << t;
  ASSERT_NE(b, std::string::npos) << t;
  ASSERT_NE(c, std::string::npos) << t;
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);

  Fixture<ReplicaSetKind> rsf;
  rsf.PutObject(MakeRS("web", 1));
  // The same delay as above, so the absence of a timeline comes from the kind and not from a quick
  // sync.
  rsf.api_->OnUpdate([&rsf] { rsf.clock_.Step(std::chrono::milliseconds(300)); });
  base::testing::LogCapture rs_log;
  ASSERT_FALSE(rsf.controller_->Sync("ns/web"));
  for (const auto& l : rs_log.Lines()) EXPECT_EQ(l.find("Trace "), std::string::npos) << l;
}

// The error of a sync of `key` and the lines it logs at `verbosity`.
template <typename F>
std::pair<Error, std::vector<std::string>> SyncLogged(F& f, const std::string& key, int verbosity) {
  // The verbosity is shared by the whole process, so the old value is put back for the tests that
  // follow.
  const int old = base::Verbosity();
  base::SetVerbosity(verbosity);
  base::testing::LogCapture log;
  Error err = f.controller_->Sync(key);
  base::SetVerbosity(old);
  return {err, log.Lines()};
}

// A sync's finishing line gives its time as a duration.
TEST(ReplicaSetController, FinishingLineGivesTheSyncTime) {
  Fixture<ReplicaSetKind> f;
  f.PutObject(MakeRS("web", 1));
  // The write takes 1500 ms on the fake clock, which the finishing line must show as 1.5s. No
  // other step moves the clock, so the figure is exact.
  f.api_->OnUpdate([&f] { f.clock_.Step(std::chrono::milliseconds(1500)); });
  auto [err, lines] = SyncLogged(f, "ns/web", 4);
  ASSERT_FALSE(err);
  EXPECT_TRUE(std::ranges::count(lines, "Finished syncing replica set \"ns/web\" (1.5s)"));
}

// The scale lines quote the namespace and name with escapes, so a name is
// told apart from the text around it whatever it holds.
TEST(ReplicaSetController, ScaleLinesQuoteNamesWithEscapes) {
  // The name we"b contains a quotation mark, which must appear as \" within the quoted name. The
  // four cases cover creating and deleting, each with and without a failure.
  struct Case {
    int32_t desired;
    bool fail;
    std::vector<std::string> lines;
  } cases[] = {
      {1, false, {R"(Too few "ns"/"we\"b" replicas, need 1, creating 1)"}},
      {1, true,
       {R"(Too few "ns"/"we\"b" replicas, need 1, creating 1)",
        R"(Failed creation, decrementing expectations for replica set "ns"/"we\"b")"}},
      {0, false, {R"(Too many "ns"/"we\"b" replicas, need 0, deleting 1)"}},
      {0, true,
       {R"(Too many "ns"/"we\"b" replicas, need 0, deleting 1)",
        R"(Failed to delete ns/p1, decrementing expectations for controller "ns"/"we\"b")"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.lines));
    Fixture<ReplicaSetKind> f;
    auto rs = MakeRS("we\"b", c.desired);
    f.PutObject(rs);
    // Scaling to zero needs a pod to delete; with 1 desired, the empty cache already calls for a
    // creation.
    if (c.desired == 0) f.PutPod(OwnedPod(rs, "p1"));
    if (c.fail) {
      // Both kinds of request are set to fail, but a case scales in one direction, so just one of
      // the refusals is used.
      f.pods_->FailCreates({Error(base::Internal("refused"))});
      f.pods_->FailDeletes({Error(base::Internal("refused"))});
    }
    auto [err, lines] = SyncLogged(f, "ns/we\"b", 2);
    EXPECT_EQ(static_cast<bool>(err), c.fail);
    // Whole lines are compared and each must occur exactly once.
    for (const auto& want : c.lines) EXPECT_EQ(std::ranges::count(lines, want), 1) << want << ::testing::PrintToString(lines);
  }
}

// A failed deletion's line names the error for replication controllers.
TEST(ReplicationManager, FailedDeletionLineNamesTheError) {
  Fixture<replication::ReplicationControllerKind> f;
  v1::ReplicationController rc;
  rc.ObjectMeta.Name = "db";
  rc.ObjectMeta.Namespace = "ns";
  rc.ObjectMeta.UID = "db-uid";
  // With none desired, the one pod below is surplus, and its refused deletion produces the line
  // under test.
  rc.Spec.Replicas = 0;
  rc.Spec.Selector = {{"app", "db"}};
  rc.Spec.Template.emplace();
  rc.Spec.Template->ObjectMeta.Labels = {{"app", "db"}};
  f.PutObject(rc);
  v1::Pod p;
  p.ObjectMeta.Name = "db-1";
  p.ObjectMeta.Namespace = "ns";
  p.ObjectMeta.UID = "db-1-uid";
  p.ObjectMeta.ResourceVersion = "1";
  p.ObjectMeta.Labels = {{"app", "db"}};
  p.ObjectMeta.OwnerReferences = {{"v1", "ReplicationController", "db", "db-uid", true, true}};
  p.Status.Phase = "Running";
  f.PutPod(p);
  f.pods_->FailDeletes({Error(base::Internal("disk on fire"))});
  auto [err, lines] = SyncLogged(f, "ns/db", 2);
  ASSERT_TRUE(err);
  // The replica set's version of this line, checked in the test before, leaves out the "due to"
  // part.
  EXPECT_TRUE(std::ranges::count(lines, "Failed to delete ns/db-1 due to disk on fire, decrementing expectations for "
                                        "controller \"ns\"/\"db\""));
}

// The lines a sync of `key` logs at verbosity 0, with `stored` in the cache
// (or nothing) and the given pod creations refused.
template <typename K>
std::vector<std::string> QuietSyncLines(std::optional<typename K::Object> stored, const std::string& key,
                                        std::vector<Error> refusals) {
  // Each call gets a fixture of its own, so neither expectations nor refusals carry over from one
  // case to the next.
  Fixture<K> f;
  if (stored) f.PutObject(*stored);
  f.pods_->FailCreates(std::move(refusals));
  // Verbosity 0 hides the lines of levels 2 and 4, so what remains is information lines and
  // reported errors.
  return SyncLogged(f, key, 0).second;
}

// Where the replication controller's reports differ from the replica
// set's: a controller gone from the cache is told at information level, and
// every failed pod creation is reported by the thread that made it, not
// only through the sync's error.
TEST(ReplicationManager, ReportsThatDifferFromTheReplicaSets) {
  v1::ReplicationController rc;
  rc.ObjectMeta.Name = "db";
  rc.ObjectMeta.Namespace = "ns";
  rc.ObjectMeta.UID = "db-uid";
  rc.Spec.Replicas = 2;
  rc.Spec.Selector = {{"app", "db"}};
  rc.Spec.Template.emplace();
  rc.Spec.Template->ObjectMeta.Labels = {{"app", "db"}};
  // The texts differ so that each report can be recognised: the sync's error keeps just one of
  // them, so finding both shows that each creation was reported separately.
  const std::vector<Error> refusals{Error(base::Internal("quota a")), Error(base::Internal("quota b"))};
  using RC = replication::ReplicationControllerKind;
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    // In the expected texts, "] quota a" includes the end of the log prefix, so the error has to
    // be the whole start of the message. The replica set cases expect 0: its deletion line is
    // hidden at this verbosity, and Sync returns its error without reporting it.
    std::vector<std::pair<std::string, long>> counts;  // lines holding the text
  } cases[] = {
      {"rc gone", QuietSyncLines<RC>(std::nullopt, "ns/gone", {}),
       {{"Replication Controller has been deleted ns/gone", 1}}},
      {"rs gone", QuietSyncLines<ReplicaSetKind>(std::nullopt, "ns/gone", {}), {{"has been deleted", 0}}},
      {"rc creations refused", QuietSyncLines<RC>(rc, "ns/db", refusals), {{"] quota a", 1}, {"] quota b", 1}}},
      {"rs creations refused", QuietSyncLines<ReplicaSetKind>(MakeRS("web", 2), "ns/web", refusals), {{"quota", 0}}},
  };
  for (const auto& c : cases) {
    for (const auto& count : c.counts) {
      const std::string& part = count.first;
      EXPECT_EQ(std::ranges::count_if(c.lines, [&](const std::string& l) { return l.find(part) != std::string::npos; }),
                count.second)
          << c.what << ": " << part << ::testing::PrintToString(c.lines);
    }
  }
}

// When a failed sync is reported: the replica set controller reports it
// before it puts the key back; the replication manager puts the key back
// first, and reports the sync's own error, unwrapped.
TEST(ReplicationManager, FailedSyncIsRequeuedBeforeItIsReported) {
  const Error refusal(base::Internal("quota"));
  // Runs one work item whose single pod creation is refused, and notes for each reported error how
  // often the key had been put back by then. That number shows which came first, the report or the
  // requeue.
  auto run = [&refusal](auto& f, const std::string& key) {
    f.pods_->FailCreates({refusal});
    f.controller_->queue()->Add(key);
    std::vector<std::pair<std::string, int>> seen;  // message, requeues at the time
    // A reference to the process-wide list of handlers, which is swapped for the recorder and
    // restored before the checks.
    auto& handlers = machinery::util::runtime::ErrorHandlers();
    auto saved = handlers;
    // The recorder takes no lock, although a creating thread may call it. That works because each
    // object here wants one pod, and the creation has ended before the sync's own error is
    // reported.
    handlers = {[&](const base::Status& s, const machinery::util::runtime::SourceLocation&) {
      seen.emplace_back(s.message(), f.controller_->queue()->NumRequeues(key));
    }};
    bool more = f.controller_->ProcessNextWorkItemForTest();
    handlers = saved;
    // A failed sync still counts as a handled item; false would end the worker's loop.
    EXPECT_TRUE(more);
    EXPECT_EQ(f.controller_->queue()->NumRequeues(key), 1);
    return seen;
  };
  v1::ReplicationController rc;
  rc.ObjectMeta.Name = "db";
  rc.ObjectMeta.Namespace = "ns";
  rc.ObjectMeta.UID = "db-uid";
  rc.Spec.Replicas = 1;
  rc.Spec.Selector = {{"app", "db"}};
  rc.Spec.Template.emplace();
  rc.Spec.Template->ObjectMeta.Labels = {{"app", "db"}};
  Fixture<replication::ReplicationControllerKind> rcf;
  rcf.PutObject(rc);
  // The creating thread reports the refusal first, then the worker the sync.
  auto rc_seen = run(rcf, "ns/db");
  ASSERT_EQ(rc_seen.size(), 2u);
  // The count was already 1 at the time of the report, so the requeue came first.
  EXPECT_EQ(rc_seen[1], (std::pair<std::string, int>{"quota", 1}));

  Fixture<ReplicaSetKind> rsf;
  rsf.PutObject(MakeRS("web", 1));
  auto rs_seen = run(rsf, "ns/web");
  ASSERT_EQ(rs_seen.size(), 1u);
  // Here the count was still 0 at the report, and the message wraps the error with the key. The
  // single entry also shows that the creating thread reported nothing itself.
  EXPECT_EQ(rs_seen[0], (std::pair<std::string, int>{"Sync \"ns/web\" failed with quota", 0}));
}

}  // namespace
}  // namespace unicorv::pkg::controller::replicaset
