/*
 * Checks the shared machinery of the workload controllers: counting awaited pod creations and
 * deletions, ordering pods and replica sets, building a pod from a template, and claiming pods by
 * owner reference. The expectation tests drive plain counters with a hand-stepped clock, then a
 * wrapper that also remembers which pods are awaited. The claim tests share a fixture whose fake
 * pod control records patches and can be told to fail them, so outcomes show in the claimed list,
 * the error and the patches. Ordering tests compare pairs both ways or sort a small list.
 */
#include <gtest/gtest.h>

#include "base/clock/clock.h"
#include "base/testing/log_capture.h"
#include "machinery/api/errors/errors.h"
#include "pkg/api/install/install.h"
#include "pkg/controller/controller_ref_manager.h"
#include "pkg/controller/controller_utils.h"
#include "pkg/controller/expectations.h"
#include "pkg/controller/testing/fake_pod_control.h"

namespace unicorv::pkg::controller {
namespace {

using namespace std::chrono_literals;
namespace apierrors = ::unicorv::machinery::api::errors;

// Uses a separate key for each scenario, so counts left under one key cannot affect another. The
// fake clock moves only through Step, which lets the expiry boundary be hit to the nanosecond.
TEST(Expectations, CountsDownAndExpires) {
  base::clock::FakeClock clock;
  ControllerExpectations e(&clock);
  EXPECT_TRUE(e.SatisfiedExpectations("ns/a"));  // never recorded
  e.CreationObserved("ns/a");                    // creates no record
  EXPECT_EQ(e.GetExpectations("ns/a"), nullptr);

  // Two creations are awaited, so the count runs 2, 1, 0 and the key is satisfied only after the
  // second observation.
  ASSERT_TRUE(e.ExpectCreations("ns/a", 2).ok());
  EXPECT_FALSE(e.SatisfiedExpectations("ns/a"));
  e.CreationObserved("ns/a");
  EXPECT_FALSE(e.SatisfiedExpectations("ns/a"));
  e.CreationObserved("ns/a");
  EXPECT_TRUE(e.SatisfiedExpectations("ns/a"));

  // Lowered below zero and raised back: the sign decides, the time stays.
  ASSERT_TRUE(e.SetExpectations("ns/b", 2, 0).ok());
  // Kept for comparison at the end of this block: lowering and raising must not renew the record's
  // age, or repeated adjustments could put off its expiry.
  auto stamp = e.GetExpectations("ns/b")->timestamp();
  e.LowerExpectations("ns/b", 5, 0);
  // 2 - 5 = -3, so the counter is not clamped at zero. Raising by 3 gives 0, which counts as
  // satisfied; raising by 1 more gives 1, which does not.
  EXPECT_EQ(e.GetExpectations("ns/b")->GetExpectations().first, -3);
  e.RaiseExpectations("ns/b", 3, 0);
  EXPECT_TRUE(e.SatisfiedExpectations("ns/b"));
  e.RaiseExpectations("ns/b", 1, 0);
  EXPECT_FALSE(e.SatisfiedExpectations("ns/b"));
  EXPECT_EQ(e.GetExpectations("ns/b")->timestamp(), stamp);

  // Setting replaces both counters.
  ASSERT_TRUE(e.ExpectCreations("ns/c", 4).ok());
  // The pair is creations, then deletions. The 4 awaited creations are lost here, not added to,
  // and the result is 0 and 1.
  ASSERT_TRUE(e.ExpectDeletions("ns/c", 1).ok());
  EXPECT_EQ(e.GetExpectations("ns/c")->GetExpectations(), std::make_pair(int64_t{0}, int64_t{1}));

  // Exactly five minutes: still waiting; past it: expired, not removed.
  ASSERT_TRUE(e.ExpectCreations("ns/d", 3).ok());
  clock.Step(kExpectationsTimeout);
  EXPECT_FALSE(e.SatisfiedExpectations("ns/d"));
  // The age is now five minutes and one nanosecond, so the age test is a strict "greater than".
  // All 3 creations are still outstanding, which means that only expiry can satisfy this key.
  clock.Step(1ns);
  EXPECT_TRUE(e.SatisfiedExpectations("ns/d"));
  EXPECT_NE(e.GetExpectations("ns/d"), nullptr);
}

// The wrapper keeps, for each controller key, the set of pod keys whose deletion is awaited, and
// lowers the wrapped counter when one leaves that set. This makes repeated or unrelated deletion
// notices harmless to the count.
TEST(Expectations, TrackerCountsEachAwaitedPodOnce) {
  UIDTrackingControllerExpectations e(std::make_shared<ControllerExpectations>());
  ASSERT_TRUE(e.ExpectDeletions("ns/rs", {"ns/a", "ns/a", "ns/b"}).ok());
  // Three keys were given but "ns/a" twice. The count has to be that of the distinct keys, 2,
  // since the duplicate could never be observed a second time and the controller would wait until
  // expiry.
  EXPECT_EQ(e.GetExpectations("ns/rs")->GetExpectations().second, 2);
  e.DeletionObserved("ns/rs", "ns/a");
  e.DeletionObserved("ns/rs", "ns/a");
  e.DeletionObserved("ns/rs", "ns/c");  // never asked for
  // The first notice for "ns/a" lowers 2 to 1. The second finds it gone from the set, and "ns/c"
  // was never in it, so both leave the count at 1.
  EXPECT_EQ(e.GetExpectations("ns/rs")->GetExpectations().second, 1);
  EXPECT_FALSE(e.SatisfiedExpectations("ns/rs"));
  e.DeletionObserved("ns/rs", "ns/b");
  EXPECT_TRUE(e.SatisfiedExpectations("ns/rs"));

  {
    // The messages under test appear at verbosity 4. Both helpers are confined to this block, so
    // the checks after it run without them.
    base::testing::ScopedVerbosity v(4);
    base::testing::LogCapture log;
    // All earlier deletions were observed, so the awaited set is empty again and this call logs no
    // clobbering line. The next call finds two keys still awaited and does log one.
    ASSERT_TRUE(e.ExpectDeletions("ns/rs", {"ns/x", "ns/w"}).ok());
    ASSERT_TRUE(e.ExpectDeletions("ns/rs", {"ns/y"}).ok());  // clobbers
    // The awaited keys as a list in the order given, the clobbered ones as a set.
    std::vector<std::string> lines;
    for (auto& l : log.Lines()) {
      // Keeps just the two kinds of message under test, so that other log output cannot break the
      // comparison.
      if (l.starts_with("Controller ") || l.starts_with("Clobbering ")) lines.push_back(l);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"Controller ns/rs waiting on deletions for: [ns/x ns/w]",
                                                     "Clobbering existing delete keys: map[ns/w:{} ns/x:{}]",
                                                     "Controller ns/rs waiting on deletions for: [ns/y]"}));
  }
  // The second call replaced the set and did not merge into it: "ns/x" and "ns/w" are no longer
  // awaited.
  EXPECT_EQ(e.GetUIDs("ns/rs"), std::set<std::string>{"ns/y"});
  // Has to drop both halves of the state, the set of pod keys and the counter record; a leftover
  // of either would carry over to a later controller with the same key.
  e.DeleteExpectations("ns/rs");
  EXPECT_TRUE(e.GetUIDs("ns/rs").empty());
  EXPECT_EQ(e.GetExpectations("ns/rs"), nullptr);
  EXPECT_EQ(StaticResyncPeriodFunc(30s)(), base::clock::Duration(30s));
}

// Builds a pod for the ordering cases, with zero or false meaning "leave it out". ready_at is read
// only when ready is true, restarts of 0 adds no container status, and created of 0 leaves the
// creation time unset, which the case without a creation time depends on.
v1::Pod MakePod(std::string name, std::string node, std::string phase, bool ready, int64_t ready_at,
                int32_t restarts, int64_t created) {
  v1::Pod p;
  p.ObjectMeta.Name = std::move(name);
  p.Spec.NodeName = std::move(node);
  p.Status.Phase = std::move(phase);
  if (ready) {
    v1::PodCondition c;
    c.Type = "Ready";
    c.Status = "True";
    c.LastTransitionTime = metav1::Time::Unix(ready_at, 0);
    p.Status.Conditions.push_back(c);
  }
  if (restarts) {
    p.Status.ContainerStatuses.emplace_back();
    p.Status.ContainerStatuses.back().RestartCount = restarts;
  }
  if (created) p.ObjectMeta.CreationTimestamp = metav1::Time::Unix(created, 0);
  return p;
}

// Walks the keys of the deletion order from the strongest to the weakest. In most cases the two
// pods agree on the stronger keys, so the named key decides; the first case instead gives the
// unscheduled pod a later phase and readiness to show that those do not count against it.
TEST(ActivePods, DeletionOrder) {
  struct Case {
    const char* what;
    v1::Pod first, second;
  } cases[] = {
      {"unscheduled before scheduled whatever the phase", MakePod("a", "", "Running", true, 5, 0, 1),
       MakePod("b", "n", "Pending", false, 0, 0, 1)},
      {"pending before running", MakePod("a", "n", "Pending", false, 0, 0, 1),
       MakePod("b", "n", "Running", false, 0, 0, 1)},
      {"unknown before running", MakePod("a", "n", "Unknown", false, 0, 0, 1),
       MakePod("b", "n", "Running", false, 0, 0, 1)},
      {"not ready before ready", MakePod("a", "n", "Running", false, 0, 0, 1),
       MakePod("b", "n", "Running", true, 5, 0, 1)},
      {"ready for a shorter time first", MakePod("a", "n", "Running", true, 50, 0, 1),
       MakePod("b", "n", "Running", true, 5, 0, 1)},
      {"more restarts first", MakePod("a", "n", "Running", false, 0, 5, 1),
       MakePod("b", "n", "Running", false, 0, 3, 1)},
      {"newer first", MakePod("a", "n", "Running", false, 0, 0, 20),
       MakePod("b", "n", "Running", false, 0, 0, 10)},
      {"no creation time first", MakePod("a", "n", "Running", false, 0, 0, 0),
       MakePod("b", "n", "Running", false, 0, 0, 10)},
  };
  // Each pair is compared in both directions, because a comparison that said true both ways would
  // pass a one-way check and yet be invalid for sorting.
  for (const auto& c : cases) {
    EXPECT_TRUE(ActivePodsLess(c.first, c.second)) << c.what;
    EXPECT_FALSE(ActivePodsLess(c.second, c.first)) << c.what;
  }
  // A succeeded pod ties with a pending one on phase.
  auto s = MakePod("a", "n", "Succeeded", false, 0, 0, 1), p = MakePod("b", "n", "Pending", false, 0, 0, 1);
  // Both phases get the same rank, and the two pods agree on node, readiness, restarts and
  // creation time. False both ways means a tie; the differing names play no part.
  EXPECT_FALSE(ActivePodsLess(s, p));
  EXPECT_FALSE(ActivePodsLess(p, s));

  auto running = std::make_shared<v1::Pod>(MakePod("r", "n", "Running", false, 0, 0, 1));
  // A copy of the running pod, so the deletion timestamp is the one thing that can exclude it from
  // the active pods.
  auto deleting = std::make_shared<v1::Pod>(*running);
  deleting->ObjectMeta.DeletionTimestamp = metav1::Time::Unix(9, 0);
  auto failed = std::make_shared<v1::Pod>(MakePod("f", "n", "Failed", false, 0, 0, 1));
  auto active = FilterActivePods({running, deleting, failed});
  ASSERT_EQ(active.size(), 1u);
  // Compares pointers: the filter hands back the same shared pod, not a copy.
  EXPECT_EQ(active[0], running);
}

TEST(ReplicaSets, Orderings) {
  auto rs = [](std::string name, int32_t replicas, int64_t created) {
    auto r = std::make_shared<extensions::ReplicaSet>();
    r->ObjectMeta.Name = std::move(name);
    r->Spec.Replicas = replicas;
    r->ObjectMeta.CreationTimestamp = metav1::Time::Unix(created, 0);
    return ReplicaSetRef(r);
  };
  // "a" and "b" agree on size and creation time, so their order shows the tie-break by name. "c"
  // is largest and newest, "d" is oldest and wants no replicas.
  std::vector<ReplicaSetRef> v{rs("a", 1, 10), rs("b", 1, 10), rs("c", 3, 20), rs("d", 0, 5)};
  SortReplicaSets(&v, ReplicaSetsBySizeNewerLess);
  EXPECT_EQ(v[0]->ObjectMeta.Name, "c");
  // Newer-first swaps the arguments of the creation order, which also turns the name tie-break
  // round: "b" comes before "a". With older-first below, "a" comes before "b".
  EXPECT_EQ(v[1]->ObjectMeta.Name, "b");
  EXPECT_EQ(v[2]->ObjectMeta.Name, "a");
  SortReplicaSets(&v, ReplicaSetsBySizeOlderLess);
  EXPECT_EQ(v[1]->ObjectMeta.Name, "a");
  SortReplicaSets(&v, ReplicaSetsByCreationTimestampLess);
  EXPECT_EQ(v[0]->ObjectMeta.Name, "d");
  // Only "d", with 0 desired replicas, is dropped.
  EXPECT_EQ(FilterActiveReplicaSets(v).size(), 3u);
}

// Follows a template through to the finished pod, then the name prefix, the reference checks and
// the hash.
TEST(PodTemplate, PodForParent) {
  ::unicorv::pkg::api::install::InstallDefault();
  v1::PodTemplateSpec tmpl;
  tmpl.ObjectMeta.Labels = {{"app", "web"}};
  // The template brings its own value for the created-by key, which must lose to the generated
  // one, while "keep" must survive. The template's name must not reach the pod either.
  tmpl.ObjectMeta.Annotations = {{kCreatedByAnnotation, "forged"}, {"keep", "me"}};
  tmpl.ObjectMeta.Name = "ignored";
  tmpl.Spec.RestartPolicy = "Always";
  v1::ReplicationController rc;
  // The type information is set by hand because the created-by reference takes its kind and
  // version from the object.
  rc.TypeMeta.APIVersion = "v1";
  rc.TypeMeta.Kind = "ReplicationController";
  rc.ObjectMeta.Name = "web";
  rc.ObjectMeta.Namespace = "ns";
  rc.ObjectMeta.UID = "u1";
  auto obj = machinery::runtime::Object::From(rc);
  metav1::OwnerReference ref{"v1", "ReplicationController", "web", "u1", true, true};
  // The parent holds plain pointers, so obj and rc must outlive the call.
  auto pod = GetPodFromTemplate(tmpl, {&obj, &rc.ObjectMeta}, &ref);
  ASSERT_TRUE(pod.ok()) << pod.status().message();
  EXPECT_EQ(pod->ObjectMeta.GenerateName, "web-");
  EXPECT_EQ(pod->ObjectMeta.Name, "");
  EXPECT_EQ(pod->ObjectMeta.Annotations.at("keep"), "me");
  // The annotation is compared byte for byte, field order and final newline included, since it is
  // stored as text on the pod.
  EXPECT_EQ(pod->ObjectMeta.Annotations.at(kCreatedByAnnotation),
            R"({"kind":"SerializedReference","apiVersion":"v1","reference":{"kind":"ReplicationController",)"
            R"("namespace":"ns","name":"web","uid":"u1","apiVersion":"v1"}})"
            "\n");
  ASSERT_EQ(pod->ObjectMeta.OwnerReferences.size(), 1u);
  EXPECT_EQ(pod->Spec.RestartPolicy, "Always");

  rc.ObjectMeta.Name = "Web";  // no valid prefix: the bare name
  // The object is built again after the rename so that it and the metadata name the same parent.
  obj = machinery::runtime::Object::From(rc);
  // A null reference is accepted here and gives a pod without owner references. Refusing null is
  // left to the pod control methods that require one.
  EXPECT_EQ(GetPodFromTemplate(tmpl, {&obj, &rc.ObjectMeta}, nullptr)->ObjectMeta.GenerateName, "Web");

  // Each entry breaks one field and keeps the others valid, so the message shows which check
  // refused it.
  struct {
    metav1::OwnerReference ref;
    const char* want;
  } bad[] = {
      {{"", "K", "n", "u", true, true}, "controllerRef has empty APIVersion"},
      {{"v1", "", "n", "u", true, true}, "controllerRef has empty Kind"},
      {{"v1", "K", "n", "u", false, true}, "controllerRef.Controller is not set to true"},
      {{"v1", "K", "n", "u", true, std::nullopt}, "controllerRef.BlockOwnerDeletion is not set"},
  };
  for (const auto& b : bad) EXPECT_EQ(ValidateControllerRef(&b.ref).Text(), b.want);
  EXPECT_EQ(ValidateControllerRef(nullptr).Text(), "controllerRef is nil");

  // The collision count is hashed even when zero.
  EXPECT_NE(ComputeHash(tmpl, std::nullopt), ComputeHash(tmpl, 0));
  EXPECT_EQ(ComputeHash(tmpl, 1), ComputeHash(tmpl, 1));
}

// Claiming by the decision table: owner, match, deletion of either side.
class ClaimTest : public ::testing::Test {
 protected:
  // The identity that claims are measured against. Ownership goes by UID, so pods in the tests
  // belong to this controller when their controller reference carries "rs-uid".
  ClaimTest() {
    info_.meta.Name = "rs";
    info_.meta.Namespace = "ns";
    info_.meta.UID = "rs-uid";
    info_.kind = {"extensions", "v1beta1", "ReplicaSet"};
  }
  // An empty owner_uid makes an orphan. Otherwise the pod gets two references, and the first is
  // not marked as controller, so code that looked only at the first reference would fail these
  // tests.
  std::shared_ptr<const v1::Pod> Pod(std::string name, std::map<std::string, std::string> labels,
                                     std::string owner_uid = "", bool controller = true) {
    auto p = std::make_shared<v1::Pod>();
    p->ObjectMeta.Name = name;
    p->ObjectMeta.Namespace = "ns";
    p->ObjectMeta.UID = name + "-uid";
    p->ObjectMeta.Labels = std::move(labels);
    if (!owner_uid.empty()) {
      p->ObjectMeta.OwnerReferences.push_back({"v1", "Other", "x", "other-uid", std::nullopt, std::nullopt});
      p->ObjectMeta.OwnerReferences.push_back({"extensions/v1beta1", "ReplicaSet", "rs", owner_uid, controller, true});
    }
    return p;
  }
  // Managers made within one test share control_, so their patches add up there until Clear is
  // called.
  PodControllerRefManager Manager(CanAdoptFunc can_adopt = nullptr) {
    auto sel = machinery::labels::SelectorFromSet({{"app", "web"}});
    return PodControllerRefManager(&control_, info_, *sel, std::move(can_adopt));
  }
  testing::FakePodControl control_;
  ControllerInfo info_;
};

// Covers six pods. The owned match is kept without a patch, the matching orphan is adopted, the
// owned pod that no longer matches is released. The pod of another controller, the orphan that
// does not match and the orphan being deleted are left alone without an error.
TEST_F(ClaimTest, AdoptsKeepsAndReleases) {
  auto owned = Pod("owned", {{"app", "web"}}, "rs-uid");
  auto orphan = Pod("orphan", {{"app", "web"}});
  auto stray = Pod("stray", {{"app", "db"}}, "rs-uid");
  auto others = Pod("others", {{"app", "web"}}, "other");
  auto unmatched_orphan = Pod("lonely", {{"app", "db"}});
  // Copied because the helper returns a pointer to const, and the timestamp has to be set
  // afterwards.
  auto deleting_orphan = std::make_shared<v1::Pod>(*Pod("dying", {{"app", "web"}}));
  deleting_orphan->ObjectMeta.DeletionTimestamp = metav1::Time::Unix(1, 0);
  auto m = Manager();
  auto [claimed, err] = m.ClaimPods({owned, orphan, stray, others, unmatched_orphan, deleting_orphan});
  EXPECT_FALSE(err) << err.Text();
  ASSERT_EQ(claimed.size(), 2u);
  EXPECT_EQ(claimed[0], owned);
  EXPECT_EQ(claimed[1], orphan);
  auto patches = control_.patches();
  ASSERT_EQ(patches.size(), 2u);
  EXPECT_EQ(patches[0].name, "orphan");
  // The patch carries the pod's own UID, so it cannot take effect on a different pod that has
  // since been created under the same name.
  EXPECT_EQ(patches[0].patch,
            R"({"metadata":{"ownerReferences":[{"apiVersion":"extensions/v1beta1","kind":"ReplicaSet","name":"rs",)"
            R"("uid":"rs-uid","controller":true,"blockOwnerDeletion":true}],"uid":"orphan-uid"}})");
  EXPECT_EQ(patches[1].name, "stray");
  // The delete directive removes the one list entry with this UID; the pod's other owner reference
  // stays.
  EXPECT_EQ(patches[1].patch, R"({"metadata":{"ownerReferences":[{"$patch":"delete","uid":"rs-uid"}],"uid":"stray-uid"}})");

  // A filter that rejects a pod makes an owned pod a stray.
  control_.Clear();
  // Filters apply on top of the selector: the pod's labels still match, yet it is released. The
  // records were cleared above, so the single patch belongs to this call.
  auto [kept, err2] = Manager().ClaimPods({owned}, {[](const v1::Pod&) { return false; }});
  EXPECT_TRUE(kept.empty());
  EXPECT_EQ(control_.patches().size(), 1u);
}

// The timestamp is set before the manager is made. The pod already owned and matching is still
// claimed, but neither the orphan nor the stray is patched, and that is no error.
TEST_F(ClaimTest, ControllerBeingDeletedNeitherAdoptsNorReleases) {
  info_.meta.DeletionTimestamp = metav1::Time::Unix(1, 0);
  auto owned = Pod("owned", {{"app", "web"}}, "rs-uid");
  auto [claimed, err] = Manager().ClaimPods({owned, Pod("orphan", {{"app", "web"}}), Pod("stray", {}, "rs-uid")});
  EXPECT_FALSE(err);
  ASSERT_EQ(claimed.size(), 1u);
  EXPECT_EQ(claimed[0], owned);
  EXPECT_TRUE(control_.patches().empty());
}

TEST_F(ClaimTest, FailedAdoptionCheckRunsOnceAndFailsEachAdoption) {
  int calls = 0;
  // The controller's own metadata has no deletion timestamp, but the freshly read copy does.
  // Adoption must go by the fresh copy, as the local one can be out of date.
  auto m = Manager(RecheckDeletionTimestamp([&]() -> base::Result<metav1::ObjectMeta> {
    ++calls;
    metav1::ObjectMeta fresh = info_.meta;
    fresh.DeletionTimestamp = metav1::Time::Unix(7, 0);
    return fresh;
  }));
  auto [claimed, err] = m.ClaimPods({Pod("a", {{"app", "web"}}), Pod("b", {{"app", "web"}})});
  EXPECT_TRUE(claimed.empty());
  // Two adoptions share one check: its outcome is remembered by the manager, failure included, so
  // there is one read per manager and not one per pod.
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(control_.patches().empty());
  ASSERT_NE(err.AsAggregate(), nullptr);
  // The failure of one pod does not stop the next; each adds its own entry to the aggregate.
  ASSERT_EQ(err.AsAggregate()->Errors().size(), 2u);
  EXPECT_NE(err.AsAggregate()->Errors()[0].Text().find("can't adopt Pod ns/a (a-uid): ns/rs has just been deleted at "),
            std::string::npos)
      << err.Text();
}

// Pods named "a" are matching orphans and take the adoption path; pods named "s" are owned but
// have no labels and take the release path. The same answer can count differently: "invalid" is an
// error when adopting but means the pod was replaced when releasing.
TEST_F(ClaimTest, GoneObjectsAreNoErrorButAForeignControllerIs) {
  machinery::api::errors::QualifiedResource pods{"", "pods"};
  auto not_found = Error(apierrors::NewNotFound(pods, "x"));
  auto invalid = Error(apierrors::NewInvalid(pods, "x", {}));
  struct {
    const char* what;
    std::shared_ptr<const v1::Pod> pod;
    Error answer;
    bool want_err;
  } cases[] = {
      {"adoption of a gone pod", Pod("a", {{"app", "web"}}), not_found, false},
      {"adoption refused as invalid", Pod("a", {{"app", "web"}}), invalid, true},
      {"release of a gone pod", Pod("s", {}, "rs-uid"), not_found, false},
      {"release of a replaced pod", Pod("s", {}, "rs-uid"), invalid, false},
      {"release refused otherwise", Pod("s", {}, "rs-uid"),
       Error(apierrors::NewConflict(pods, "s", Error(base::Internal("changed")))), true},
  };
  for (const auto& c : cases) {
    // One answer is enough, since each case leads to a single patch.
    control_.FailPatches({c.answer});
    auto [claimed, err] = Manager().ClaimPods({c.pod});
    // Holds for the cases without an error too: a pod that vanished during adoption is not
    // reported as claimed.
    EXPECT_TRUE(claimed.empty()) << c.what;
    EXPECT_EQ(static_cast<bool>(err), c.want_err) << c.what << ": " << err.Text();
  }
}

// Who controls an object, the version text of the patches, and the
// recheck's refusals.
TEST(ControllerRefs, ControllerOfAndRecheck) {
  // Covers both ways of not being the controller, a mark that is unset and one that is false. The
  // third reference is found although it comes last.
  metav1::ObjectMeta m;
  m.OwnerReferences.push_back({"v1", "ReplicationController", "rc", "rc-uid", std::nullopt, true});
  m.OwnerReferences.push_back({"v1", "ReplicationController", "rc2", "rc2-uid", false, true});
  EXPECT_EQ(GetControllerOf(m), nullptr) << "references without the controller mark leave an orphan";
  m.OwnerReferences.push_back({"apps/v1beta1", "StatefulSet", "ss", "ss-uid", true, true});
  ASSERT_NE(GetControllerOf(m), nullptr);
  EXPECT_EQ(GetControllerOf(m)->UID, "ss-uid");

  // The core group has an empty name, so its version stands alone, without a slash.
  EXPECT_EQ(APIVersionOf({"", "v1", "ReplicationController"}), "v1");
  EXPECT_EQ(APIVersionOf({"extensions", "v1beta1", "ReplicaSet"}), "extensions/v1beta1");

  auto unreadable = RecheckDeletionTimestamp([]() -> base::Result<metav1::ObjectMeta> {
    return base::Unavailable("apiserver down");
  });
  // A failed read refuses the adoption too: being unable to tell whether the controller is being
  // deleted is treated like a refusal.
  EXPECT_EQ(unreadable().Text(), "can't recheck DeletionTimestamp: apiserver down");
  auto live = RecheckDeletionTimestamp([]() -> base::Result<metav1::ObjectMeta> { return metav1::ObjectMeta{}; });
  EXPECT_FALSE(live());
}

}  // namespace
}  // namespace unicorv::pkg::controller
