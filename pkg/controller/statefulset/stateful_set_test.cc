/*
 * Drives the controller pass by pass against an in-memory API and checks which calls it makes, in
 * which order, and which status it writes. A test hands a set and a chosen list of pods to
 * UpdateStatefulSet, or fills the caches and calls Sync, then reads the outcome back from FakeAPI.
 * Revisions and claims the fake accepts go into the informer caches, so passes on one Fixture
 * build on each other; pods and the set's status do not, and a test has to carry those from one
 * pass to the next itself. The call log is emptied by TakeCalls, so it must be taken between
 * passes to tell their calls apart. The StatefulPodTest cases call the pod and revision functions
 * directly, without a controller.
 */
#include "pkg/controller/statefulset/stateful_set.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>

#include "base/mutex.h"
#include "base/testing/log_capture.h"
#include "machinery/api/errors/errors.h"
#include "pkg/controller/testing/fake_pod_control.h"
#include "pkg/controller/testing/fake_recorder.h"

namespace unicorv::pkg::controller::statefulset {
namespace {

using namespace std::chrono_literals;
namespace apierrors = ::unicorv::machinery::api::errors;
using Informer = std::shared_ptr<cache::SharedIndexInformer>;

// Wraps a typed object in the generic runtime object that the indexers store and the handlers
// receive. Two calls on the same value give two separate objects, so a test that needs the very
// object in the cache takes it from PutPod instead.
template <typename T>
cache::ObjectRef Ref(const T& o) {
  return std::make_shared<const machinery::runtime::Object>(machinery::runtime::Object::From(o));
}

// The API: every call is logged; revisions land in the revision cache as an
// informer would put them there.
class FakeAPI final : public StatefulSetClient, public history::RevisionClient {
 public:
  // Both informers must come from the factory the controller is built on; otherwise revisions and
  // claims written here would land in caches the controller never reads.
  FakeAPI(Informer revisions, Informer claims) : revisions_(std::move(revisions)), claims_(std::move(claims)) {}
  // Besides the log line, the whole pod is kept, so that a test can look at its labels, image and
  // volumes and feed it back through Fixture::Created.
  Error CreatePod(const v1::Pod& pod) override { return Log("create pod " + pod.ObjectMeta.Name, &pod); }
  // An updated pod is appended like a created one, so pods() would then hold that name twice, the
  // later state last.
  Error UpdatePod(const v1::Pod& pod) override { return Log("update pod " + pod.ObjectMeta.Name, &pod); }
  Error DeletePod(const std::string&, const std::string& name) override { return Log("delete pod " + name); }
  // The call is logged before the injected error is looked at, so a refused claim still shows up
  // in the calls. An accepted one goes into the claim cache, which is why a pod that is made again
  // later causes no second "create claim".
  Error CreateClaim(const v1::PersistentVolumeClaim& c) override {
    Log("create claim " + c.ObjectMeta.Name);
    if (claim_error) return claim_error;
    EXPECT_TRUE(claims_->GetIndexer()->Update(Ref(c)).ok());
    return {};
  }
  // Answers whatever SetFreshSet stored, whichever name is asked for. This is separate from the
  // set cache filled by PutSet, so a test can let the cache and the API server disagree.
  std::pair<apps::StatefulSet, Error> GetSet(const std::string&, const std::string& name) override {
    base::MutexLock l(mu_);
    if (fresh_set_) return {*fresh_set_, {}};
    return {{}, Error(apierrors::NewNotFound({"apps", "statefulsets"}, name))};
  }
  // Status and resource version are recorded before the conflict is decided, so a rejected write
  // counts as an attempt. With status_conflicts at 1, the first write is recorded and fails, the
  // second is recorded and succeeds: two entries for one pass.
  std::pair<apps::StatefulSet, Error> UpdateSetStatus(const apps::StatefulSet& set) override {
    base::MutexLock l(mu_);
    statuses_.push_back(set.Status);
    status_versions_.push_back(set.ObjectMeta.ResourceVersion);
    if (status_conflicts > 0) {
      --status_conflicts;
      return {{}, Error(apierrors::NewConflict({"apps", "statefulsets"}, set.ObjectMeta.Name,
                                               Error(base::Status(base::Code::kAborted, "stale"))))};
    }
    return {set, {}};
  }
  std::vector<std::string> status_versions() {
    base::MutexLock l(mu_);
    return status_versions_;
  }
  // Faults to inject: every claim creation fails; the next status writes conflict.
  Error claim_error;
  int status_conflicts = 0;
  // What a fresh read of the set answers from now on (not found before).
  void SetFreshSet(const apps::StatefulSet& set) {
    base::MutexLock l(mu_);
    fresh_set_ = set;
  }
  // Finds nothing by name, not even a revision Create has stored; stored revisions can be seen
  // through the cache alone.
  std::pair<history::Revision, Error> Get(const std::string&, const std::string& name) override {
    return {{}, Error(apierrors::NewNotFound({"apps", "controllerrevisions"}, name))};
  }
  // The number is logged instead of the name, which lets tests expect "create revision 1" without
  // knowing the generated name. The namespace arrives as its own argument and has to be set on the
  // copy, or the cached revision would not be filed under the set's namespace.
  std::pair<history::Revision, Error> Create(const std::string& ns, const history::Revision& in) override {
    Log("create revision " + std::to_string(in.Revision));
    history::Revision r = in;
    r.ObjectMeta.Namespace = ns;
    EXPECT_TRUE(revisions_->GetIndexer()->Update(Ref(r)).ok());
    return {r, {}};
  }
  // Overwrites the cached revision of the same name, so the next pass numbers onward from the new
  // value.
  std::pair<history::Revision, Error> Update(const history::Revision& r) override {
    Log("renumber revision to " + std::to_string(r.Revision));
    EXPECT_TRUE(revisions_->GetIndexer()->Update(Ref(r)).ok());
    return {r, {}};
  }
  // Only logs: the revision stays in the cache, and a later pass sees it and may ask for its
  // deletion again. Counts of deleted revisions therefore have to be taken from a single pass.
  Error Delete(const std::string&, const std::string& name) override { return Log("delete revision " + name); }
  // Reports success with an empty revision and leaves the cached one as it was, so an adopted
  // revision still looks like an orphan to whoever reads the cache afterwards.
  std::pair<history::Revision, Error> Patch(const std::string&, const std::string& name,
                                            const std::string& patch) override {
    Log("patch revision " + name + " " + patch);
    return {{}, {}};
  }

  // The shared sink of the calls. It takes the lock because a parallel burst may come in from
  // several threads, and its empty error means success, so callers can return it directly.
  Error Log(const std::string& call, const v1::Pod* pod = nullptr) {
    base::MutexLock l(mu_);
    calls_.push_back(call);
    if (pod) pods_.push_back(*pod);
    return {};
  }
  // Hands out the calls since the previous take and starts over. The explicit clear is needed
  // because a moved-from vector is valid but has no promised content. Pods and statuses are not
  // reset here; they pile up over the whole life of the fixture.
  std::vector<std::string> TakeCalls() {
    base::MutexLock l(mu_);
    auto out = std::move(calls_);
    calls_.clear();
    return out;
  }
  std::vector<v1::Pod> pods() {
    base::MutexLock l(mu_);
    return pods_;
  }
  // One entry per attempted write, rejected ones included. A pass that writes no status leaves the
  // previous entry at the back, so back() belongs to the latest pass only if that pass did write.
  std::vector<apps::StatefulSetStatus> statuses() {
    base::MutexLock l(mu_);
    return statuses_;
  }

 private:
  Informer revisions_, claims_;
  base::Mutex mu_;
  std::vector<std::string> calls_ GUARDED_BY(mu_);
  std::vector<v1::Pod> pods_ GUARDED_BY(mu_);
  std::vector<apps::StatefulSetStatus> statuses_ GUARDED_BY(mu_);
  std::vector<std::string> status_versions_ GUARDED_BY(mu_);
  // Empty until SetFreshSet is called; GetSet reports not found for as long as it is.
  std::optional<apps::StatefulSet> fresh_set_ GUARDED_BY(mu_);
};

// The base set of the tests. Only the image argument changes the template: sets that differ in
// replicas share a revision, sets that differ in image get different ones. The stored status is
// left empty, which to the controller is a set never synced before.
apps::StatefulSet NewSet(int replicas, const std::string& image = "busybox") {
  apps::StatefulSet s;
  s.ObjectMeta.Namespace = "default";
  s.ObjectMeta.Name = "web";
  s.ObjectMeta.UID = "uid-web";
  s.ObjectMeta.Generation = 1;
  s.Spec.Replicas = replicas;
  s.Spec.ServiceName = "web";
  s.Spec.Selector = metav1::LabelSelector{};
  // The same labels as on the template below, so pods made from this set are selected by it.
  s.Spec.Selector->MatchLabels = {{"app", "web"}};
  s.Spec.Template.ObjectMeta.Labels = {{"app", "web"}};
  v1::Container c;
  c.Name = "c";
  c.Image = image;
  s.Spec.Template.Spec.Containers = {c};
  s.Spec.PodManagementPolicy = "OrderedReady";
  // Type alone, with no settings of its own: RollingUpdate stays unset, which is a different case
  // from a partition of 0.
  s.Spec.UpdateStrategy.Type = "RollingUpdate";
  s.Spec.RevisionHistoryLimit = 10;
  pkg::api::PersistentVolumeClaim claim;
  // A claim's name joins this template name with the pod's name: "data" and "web-0" give
  // "data-web-0".
  claim.ObjectMeta.Name = "data";
  s.Spec.VolumeClaimTemplates = {claim};
  return s;
}

// Builds a controller whose calls end in fakes. Nothing here starts the factory or a worker: tests
// put objects into the caches by hand and call the controller's methods themselves, so what
// happens in a test happens at a known point.
class Fixture {
 public:
  Fixture() {
    ::unicorv::client::rest::Config c;
    // The clientset is needed to build the factory and the controller. Pod, claim, set and
    // revision calls are routed to the fake through Options below, so no server has to listen at
    // this address.
    c.Host = "http://127.0.0.1:1";
    c.QPS = -1;
    cs_ = *::unicorv::client::corvane::Clientset::NewForConfig(c);
    factory_ = std::make_unique<::unicorv::client::informers::SharedInformerFactory>(cs_, 0s);
    // Asking the factory for these informers here gives the fake the same caches the controller
    // will list from. The renumbering and history tests depend on this: a revision made in one
    // pass must be found in the next.
    api_ = std::make_shared<FakeAPI>(factory_->Apps().V1beta1().ControllerRevisions().Informer(),
                                     factory_->Core().V1().PersistentVolumeClaims().Informer());
    Options o;
    o.api = api_;
    // One object serves both interfaces, so revision calls and pod calls share a single log and
    // their relative order can be checked.
    o.revisions = api_;
    o.pod_control = pod_control_;
    o.recorder = recorder_;
    controller_ = NewStatefulSetController(*factory_, cs_, o);
  }
  // The pods the API made so far, as the cache would show them.
  std::vector<PodRef> Created(const std::string& phase, bool ready) {
    std::vector<PodRef> out;
    // Works on copies, so the stored pods keep the state they were created with. Pods come in the
    // order of their create calls, and those whose deletion was logged since are still among them.
    for (auto p : api_->pods()) {
      p.Status.Phase = phase;
      p.Status.Conditions = {{"Ready", ready ? "True" : "False"}};
      out.push_back(std::make_shared<const v1::Pod>(p));
    }
    return out;
  }
  // Returns void because ASSERT_TRUE leaves the function with a bare return; a failure ends this
  // helper, not the test that called it. PutPod returns a value and so has to use EXPECT_TRUE.
  void PutSet(const apps::StatefulSet& set) {
    ASSERT_TRUE(factory_->Apps().V1beta1().StatefulSets().Informer()->GetIndexer()->Update(Ref(set)).ok());
  }
  // Returns the object now held by the cache, so that a test can pass that same object to a
  // handler.
  cache::ObjectRef PutPod(const v1::Pod& pod) {
    auto ref = Ref(pod);
    EXPECT_TRUE(factory_->Core().V1().Pods().Informer()->GetIndexer()->Update(ref).ok());
    return ref;
  }
  std::shared_ptr<::unicorv::client::corvane::Clientset> cs_;
  std::unique_ptr<::unicorv::client::informers::SharedInformerFactory> factory_;
  // The default initializers of this field and the next run before the constructor body, which
  // puts both into Options.
  std::shared_ptr<testing::FakePodControl> pod_control_ = std::make_shared<testing::FakePodControl>();
  std::shared_ptr<testing::FakeRecorder> recorder_ = std::make_shared<testing::FakeRecorder>();
  std::shared_ptr<FakeAPI> api_;
  // Declared last and therefore released first, ahead of the factory it was built on.
  std::shared_ptr<StatefulSetController> controller_;
};

// A bare pod without labels, owner or volumes; each test adds just what its case depends on.
v1::Pod Named(const std::string& name) {
  v1::Pod p;
  p.ObjectMeta.Namespace = "default";
  p.ObjectMeta.Name = name;
  return p;
}

// Covers how a pod's name ties it to a set, then how its volumes are matched and repaired against
// the claim templates.
TEST(StatefulPodTest, IdentityAndStorage) {
  struct Case {
    const char* name;
    const char* parent;
    int ordinal;
    bool identity;  // as a pod of set "web"
  };
  // The name is split at its last dash. "web" has none, so the parent is empty and the ordinal -1.
  // 2147483648 is one more than an int32 holds: the parent is still "web", but the ordinal is -1.
  // "web-007" parses to 7, yet ordinal 7 is spelled "web-7", so the pod is a member without having
  // the identity.
  const Case cases[] = {
      {"web-0", "web", 0, true},        {"my-web-12", "my-web", 12, false}, {"web", "", -1, false},
      {"web-2147483648", "web", -1, false}, {"web-007", "web", 7, false},
  };
  auto set = NewSet(3);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto pod = Named(tc.name);
    EXPECT_EQ(GetParentNameAndOrdinal(pod), std::make_pair(std::string(tc.parent), tc.ordinal));
    EXPECT_EQ(IdentityMatches(set, pod), tc.identity);
    // Membership goes by the whole parent part: "my-web" is not "web".
    EXPECT_EQ(GetParentName(pod), tc.parent);
    EXPECT_EQ(IsMemberOf(set, pod), std::string(tc.parent) == "web");
  }

  auto pod = Named("web-3");
  // The set has a claim template "data" and the pod has no volumes at all.
  EXPECT_FALSE(StorageMatches(set, pod));
  v1::Volume wrong;
  wrong.Name = "data";
  // Carries the right volume name but is not backed by a claim: a match needs both.
  wrong.VolumeSource.EmptyDir = v1::EmptyDirVolumeSource{};
  v1::Volume other;
  other.Name = "scratch";
  pod.Spec.Volumes = {wrong, other};
  EXPECT_FALSE(StorageMatches(set, pod));
  // Replaces the volume that shares a template's name and keeps unrelated ones, so two volumes
  // stay two: "data" now points at claim "data-web-3", and "scratch" survives behind it.
  UpdateStorage(set, &pod);
  ASSERT_EQ(pod.Spec.Volumes.size(), 2u);
  EXPECT_EQ(pod.Spec.Volumes[0].VolumeSource.PersistentVolumeClaim->ClaimName, "data-web-3");
  EXPECT_EQ(pod.Spec.Volumes[1].Name, "scratch");
  EXPECT_TRUE(StorageMatches(set, pod));
  auto claims = GetPersistentVolumeClaims(set, pod);
  // The map is keyed by the template's name, "data", not by the full claim name.
  EXPECT_EQ(claims.at("data").ObjectMeta.Labels, (std::map<std::string, std::string>{{"app", "web"}}));
  set.Spec.VolumeClaimTemplates.clear();
  // Without claim templates there is nothing to match, so a pod with no volumes passes.
  EXPECT_TRUE(StorageMatches(set, Named("web-1")));
}

TEST(StatefulPodTest, Readiness) {
  struct Case {
    const char* phase;
    const char* ready;
    std::optional<std::string> initialized;
    bool want;
  };
  // Phase and Ready condition must both hold: "Pending" with Ready "True" is not enough. The
  // annotation can only hold a pod back. "false" does so, "T" parses as true, and "maybe" does not
  // parse and is ignored, which leaves the pod ready.
  const Case cases[] = {
      {"Running", "True", std::nullopt, true}, {"Pending", "True", std::nullopt, false},
      {"Running", "False", std::nullopt, false}, {"Running", "True", "false", false},
      {"Running", "True", "maybe", true},      {"Running", "True", "T", true},
  };
  for (const auto& tc : cases) {
    auto p = Named("web-0");
    p.Status.Phase = tc.phase;
    p.Status.Conditions = {{"Ready", tc.ready}};
    // Set only when the case has a value, because a missing annotation is a case of its own.
    if (tc.initialized) p.ObjectMeta.Annotations[kInitializedAnnotation] = *tc.initialized;
    EXPECT_EQ(IsRunningAndReady(p), tc.want) << tc.phase << " " << tc.ready << " " << tc.initialized.value_or("-");
  }
}

TEST(StatefulPodTest, UnreadableInitializedAnnotationIsToldWithItsParseError) {
  base::testing::ScopedVerbosity v(4);
  base::testing::LogCapture log;
  auto p = Named("web-0");
  p.Status.Phase = "Running";
  p.Status.Conditions = {{"Ready", "True"}};
  // The value contains a real line break. The message must show it quoted and escaped, so that the
  // log entry stays on one line, and the pod still counts as ready.
  p.ObjectMeta.Annotations[kInitializedAnnotation] = "may\nbe";
  EXPECT_TRUE(IsRunningAndReady(p));
  EXPECT_TRUE(log.Has("Failed to parse pod.alpha.corvane.internal/initialized annotation on pod web-0: "
                      "parsing \"may\\nbe\": invalid syntax"));
}

TEST(StatefulPodTest, RevisionReplacesTheTemplateWhole) {
  auto old_set = NewSet(1);
  old_set.Spec.Template.ObjectMeta.Labels = {{"app", "web"}};
  auto rev = NewRevision(old_set, 1);
  ASSERT_TRUE(rev.ok()) << rev.status().message();
  // rfind with start position 0 can match only at the beginning, so this is a prefix check. The
  // "$patch":"replace" directive makes the strategic merge swap the template out; a plain merge
  // would keep the "extra" label and the "side" container added to the live set below.
  EXPECT_EQ(rev->Data.Raw.data.rfind("{\"spec\":{\"template\":{\"$patch\":\"replace\"", 0), 0u);
  auto live = NewSet(1, "busybox:2");
  live.Spec.Template.ObjectMeta.Labels["extra"] = "x";
  v1::Container side;
  side.Name = "side";
  live.Spec.Template.Spec.Containers.push_back(side);
  auto applied = ApplyRevision(live, *rev);
  ASSERT_TRUE(applied.ok()) << applied.status().message();
  EXPECT_EQ(applied->Spec.Template, old_set.Spec.Template);  // no label or container of the live set survives
  EXPECT_EQ(applied->Spec.Replicas, live.Spec.Replicas);

  // Ordinals below the partition are built at the current revision.
  auto update = NewSet(5, "busybox:2");
  auto current = NewSet(5);
  // Set on the current set alone: the partition is read from there, not from the update set.
  current.Spec.UpdateStrategy.RollingUpdate = apps::RollingUpdateStatefulSetStrategy{2};
  // With partition 2, ordinals 0 and 1 take the current revision, 2 is the first to take the
  // update, and 4 is the top of the five.
  for (int ord : {0, 1, 2, 4}) {
    auto p = NewVersionedStatefulSetPod(current, update, "cur", "upd", ord);
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(RevisionOf(*p), ord < 2 ? "cur" : "upd");
    EXPECT_EQ(p->Spec.Containers[0].Image, ord < 2 ? "busybox" : "busybox:2");
    EXPECT_EQ(p->Spec.Hostname, "web-" + std::to_string(ord));
    EXPECT_EQ(p->Spec.Subdomain, "web");
  }
}

// Which revision a pod made afresh is built at: below the stored current
// count only for a rolling update without its own settings; a partition,
// once set, alone decides; "OnDelete" always takes the update.
TEST(StatefulPodTest, VersionedPodRevisionByStrategy) {
  struct Case {
    const char* name;
    const char* type;
    std::optional<int32_t> partition;
    int32_t current_replicas;
    std::vector<bool> at_current;  // by ordinal 0, 1, 2
  } cases[] = {
      {"rolling, below the current count", "RollingUpdate", std::nullopt, 2, {true, true, false}},
      {"rolling, nothing current", "RollingUpdate", std::nullopt, 0, {false, false, false}},
      {"partition over the current count", "RollingUpdate", 0, 3, {false, false, false}},
      {"on delete ignores the current count", "OnDelete", std::nullopt, 3, {false, false, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto current = NewSet(3);
    current.Spec.UpdateStrategy.Type = c.type;
    // No partition in the case leaves the settings unset, so the stored current count decides. A
    // partition of 0 is a setting: with three current replicas each ordinal still takes the
    // update, because none is below 0.
    if (c.partition) current.Spec.UpdateStrategy.RollingUpdate = apps::RollingUpdateStatefulSetStrategy{*c.partition};
    // With a count of 2 and no partition, ordinals 0 and 1 are built at "cur" and ordinal 2 at
    // "upd".
    current.Status.CurrentReplicas = c.current_replicas;
    auto update = NewSet(3, "busybox:2");
    for (int ord = 0; ord < 3; ++ord) {
      auto p = NewVersionedStatefulSetPod(current, update, "cur", "upd", ord);
      ASSERT_TRUE(p.ok()) << p.status().message();
      // The label and the image are checked separately, since a pod labelled with one revision but
      // built from the other's template would pass either check alone.
      EXPECT_EQ(RevisionOf(*p), c.at_current[ord] ? "cur" : "upd") << "ordinal " << ord;
      EXPECT_EQ(p->Spec.Containers[0].Image, c.at_current[ord] ? "busybox" : "busybox:2") << "ordinal " << ord;
    }
  }
}

// Ordered creation over three passes, then a parallel set in one pass, then both policies at the
// largest replica count.
TEST(StatefulSetControlTest, CreatesInOrderOrAllAtOnce) {
  {
    Fixture f;
    auto set = NewSet(3);
    ASSERT_FALSE(f.controller_->UpdateStatefulSet(set, {}));
    // The order matters: the pod is labelled with a revision, which must exist first, and it
    // mounts a claim, which must be there before the pod.
    EXPECT_EQ(f.api_->TakeCalls(),
              (std::vector<std::string>{"create revision 1", "create claim data-web-0", "create pod web-0"}));
    auto s = f.api_->statuses().back();
    EXPECT_EQ(s.Replicas, 1);
    EXPECT_EQ(s.CurrentReplicas, 1);
    // Nothing was stored as the current revision, so the first pass names the same one for both.
    EXPECT_EQ(s.CurrentRevision, s.UpdateRevision);
    // Not ready yet: nothing more.
    ASSERT_FALSE(f.controller_->UpdateStatefulSet(set, f.Created("Running", false)));
    // web-0 runs but is not ready, so web-1 has to wait; no revision is written either, as the
    // template has not changed.
    EXPECT_EQ(f.api_->TakeCalls(), std::vector<std::string>{});
    ASSERT_FALSE(f.controller_->UpdateStatefulSet(set, f.Created("Running", true)));
    EXPECT_EQ(f.api_->TakeCalls(), (std::vector<std::string>{"create claim data-web-1", "create pod web-1"}));
  }
  {
    Fixture f;
    auto set = NewSet(3);
    set.Spec.PodManagementPolicy = "Parallel";
    ASSERT_FALSE(f.controller_->UpdateStatefulSet(set, {}));
    auto calls = f.api_->TakeCalls();
    // Counted by prefix because the log also holds the revision and claim calls of the pass.
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const auto& c) { return c.rfind("create pod", 0) == 0; }),
              3);
  }
  // The largest count: a sync makes pods only for the ordinals it reaches,
  // one in order, a burst in parallel (before, a slot for every ordinal).
  for (const char* policy : {"OrderedReady", "Parallel"}) {
    SCOPED_TRACE(policy);
    Fixture f;
    auto set = NewSet(std::numeric_limits<int32_t>::max());
    set.Spec.PodManagementPolicy = policy;
    ASSERT_FALSE(f.controller_->UpdateStatefulSet(set, {}));
    auto calls = f.api_->TakeCalls();
    // The two policies stop for different reasons: the ordered pass after web-0, which cannot be
    // ready yet, the parallel one at its limit of 500 pods per pass.
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](const auto& c) { return c.rfind("create pod", 0) == 0; }),
              std::string(policy) == "Parallel" ? 500 : 1);
  }
}

// Each claim the pod needs is told as an event of its own, but not one that
// turns out to exist already; the pod's event follows with the claims' result.
TEST(StatefulSetControlTest, ClaimAndPodEvents) {
  struct Case {
    const char* name;
    Error claim_error;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"claim made",
       {},
       {"Normal SuccessfulCreate create Claim data-web-0 Pod web-0 in StatefulSet web success",
        "Normal SuccessfulCreate create Pod web-0 in StatefulSet web successful"}},
      {"claim refused",
       Error(base::Status(base::Code::kUnavailable, "quota")),
       {"Warning FailedCreate create Claim data-web-0 for Pod web-0 in StatefulSet web failed error: quota",
        "Warning FailedCreate create Pod web-0 in StatefulSet web failed error: Failed to create PVC data-web-0: "
        "quota"}},
      {"claim there already",
       Error(apierrors::NewAlreadyExists({"", "persistentvolumeclaims"}, "data-web-0")),
       {"Warning FailedCreate create Pod web-0 in StatefulSet web failed error: Failed to create PVC data-web-0: " +
        Error(apierrors::NewAlreadyExists({"", "persistentvolumeclaims"}, "data-web-0")).Text()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.api_->claim_error = c.claim_error;
    (void)f.controller_->UpdateStatefulSet(NewSet(1), {});
    // Compares the whole list, so it checks the order, claim before pod, and also that nothing
    // else was reported. The pass's own result is dropped above because two of the three cases are
    // expected to fail.
    EXPECT_EQ(f.recorder_->events(), c.events);
  }
}

// A pod never goes out without its claims; a status write that meets a
// newer set is sent again on the set the cache holds now.
TEST(StatefulSetControlTest, ClaimFailureHoldsThePodAndStatusConflictsRetry) {
  {
    Fixture f;
    f.api_->claim_error = Error(base::Status(base::Code::kUnavailable, "quota"));
    auto err = f.controller_->UpdateStatefulSet(NewSet(1), {});
    ASSERT_TRUE(err);
    EXPECT_NE(err.Text().find("Failed to create PVC data-web-0: quota"), std::string::npos) << err.Text();
    // The revision is written before the pods are looked at, so it is there although the pod
    // failed; the missing "create pod web-0" is the point of the check.
    EXPECT_EQ(f.api_->TakeCalls(), (std::vector<std::string>{"create revision 1", "create claim data-web-0"}));
    EXPECT_TRUE(f.api_->statuses().empty());  // a failed pod pass writes no status
  }
  {
    Fixture f;
    auto set = NewSet(1);
    // The pass is given version 5 while the cache already holds version 6, as when the set changed
    // after it was read.
    set.ObjectMeta.ResourceVersion = "5";
    auto newer = set;
    newer.ObjectMeta.ResourceVersion = "6";
    f.PutSet(newer);
    f.api_->status_conflicts = 1;
    ASSERT_FALSE(f.controller_->UpdateStatefulSet(set, {}));
    // The retry has to take its version from the cache. Sending version 5 again would meet the
    // same conflict at a real server.
    EXPECT_EQ(f.api_->status_versions(), (std::vector<std::string>{"5", "6"}));
    auto st = f.api_->statuses();
    ASSERT_EQ(st.size(), 2u);
    EXPECT_EQ(st[1].Replicas, 1);  // the same computed status, on the fresh copy
  }
}

// Follows one set through scaling down, replacing a failed pod and a partitioned rolling update.
// Each pass gets the pod list the test chooses, because a deletion in the fake is only logged and
// removes nothing.
TEST(StatefulSetControlTest, ScaleDownRecreateAndRollingUpdate) {
  Fixture f;
  auto five = NewSet(5);
  // Parallel, so that a single pass makes all five pods; the sets used after it are ordered.
  five.Spec.PodManagementPolicy = "Parallel";
  ASSERT_FALSE(f.controller_->UpdateStatefulSet(five, {}));
  f.api_->TakeCalls();
  auto pods = f.Created("Running", true);
  auto three = NewSet(3);

  // The highest ordinal goes first, one per pass.
  ASSERT_FALSE(f.controller_->UpdateStatefulSet(three, pods));
  // Both web-3 and web-4 lie above ordinals 0..2, but an ordered set removes one per pass.
  EXPECT_EQ(f.api_->TakeCalls(), std::vector<std::string>{"delete pod web-4"});
  // A terminating condemned pod blocks the next deletion.
  auto terminating = std::make_shared<v1::Pod>(*pods[4]);
  // A deletion timestamp is what marks a pod as terminating; its value plays no part here. The
  // change goes to a copy because the pods in the list are const and shared with the later steps.
  terminating->ObjectMeta.DeletionTimestamp = metav1::Time::Unix(1, 0);
  auto with_terminating = pods;
  with_terminating[4] = terminating;
  ASSERT_FALSE(f.controller_->UpdateStatefulSet(three, with_terminating));
  EXPECT_EQ(f.api_->TakeCalls(), std::vector<std::string>{});

  // A failed pod is deleted and made again in the same pass.
  auto failed = std::make_shared<v1::Pod>(*pods[1]);
  failed->Status.Phase = "Failed";
  std::vector<PodRef> with_failed = {pods[0], failed, pods[2]};
  ASSERT_FALSE(f.controller_->UpdateStatefulSet(three, with_failed));
  // The replacement has the same name, so the deletion must come first. Its claim is already
  // cached, hence no claim call.
  EXPECT_EQ(f.api_->TakeCalls(), (std::vector<std::string>{"delete pod web-1", "create pod web-1"}));
  EXPECT_EQ(f.api_->statuses().back().Replicas, 3);

  // A new template: one pod per pass from the top, none below the partition.
  auto changed = NewSet(3, "busybox:2");
  changed.Spec.UpdateStrategy.RollingUpdate = apps::RollingUpdateStatefulSetStrategy{1};
  // Carries the result of the earlier passes over. With an empty stored revision, current and
  // update would come out equal, as on a first pass, and the check that they differ would fail.
  changed.Status.CurrentRevision = f.api_->statuses().back().CurrentRevision;
  std::vector<PodRef> running = {pods[0], pods[1], pods[2]};
  ASSERT_FALSE(f.controller_->UpdateStatefulSet(changed, running));
  // Scaling from five to three made no new revision, so the changed image gets number 2. web-2 is
  // the highest ordinal and not below partition 1, so it goes first.
  EXPECT_EQ(f.api_->TakeCalls(), (std::vector<std::string>{"create revision 2", "delete pod web-2"}));
  auto s = f.api_->statuses().back();
  EXPECT_NE(s.CurrentRevision, s.UpdateRevision);
  EXPECT_EQ(s.CurrentReplicas, 2);  // three current pods, the deleted one taken off
  EXPECT_EQ(s.UpdatedReplicas, 0);
  // Once web-2 is gone it comes back at the new revision; when it is ready,
  // web-1 is next; web-0 stays below the partition.
  ASSERT_FALSE(f.controller_->UpdateStatefulSet(changed, {pods[0], pods[1]}));
  // Just one call: claim "data-web-2" is cached from the first pass, and web-1 is left alone while
  // web-2 is not ready.
  EXPECT_EQ(f.api_->TakeCalls(), std::vector<std::string>{"create pod web-2"});
  auto web2 = std::make_shared<v1::Pod>(f.api_->pods().back());
  EXPECT_EQ(RevisionOf(*web2), s.UpdateRevision);
  EXPECT_EQ(web2->Spec.Containers[0].Image, "busybox:2");
  web2->Status.Phase = "Running";
  web2->Status.Conditions = {{"Ready", "True"}};
  ASSERT_FALSE(f.controller_->UpdateStatefulSet(changed, {pods[0], pods[1], web2}));
  // Ordinal 1 is not below partition 1, so web-1 is still replaced; web-0 is the one pod that
  // keeps the old template.
  EXPECT_EQ(f.api_->TakeCalls(), std::vector<std::string>{"delete pod web-1"});
  EXPECT_EQ(f.api_->statuses().back().UpdatedReplicas, 1);
}

// The status lines show the status as it is written: a rolling update that
// has just finished has moved the current count and revision.
TEST(StatefulSetControlTest, StatusLinesShowTheWrittenStatus) {
  Fixture f;
  ASSERT_FALSE(f.controller_->UpdateStatefulSet(NewSet(1, "a"), {}));
  auto b = NewSet(1, "b");
  // The stored current count stays 0, so ordinal 0 is not below it and the next pass builds web-0
  // at the new revision.
  b.Status.CurrentRevision = f.api_->statuses().back().CurrentRevision;
  ASSERT_FALSE(f.controller_->UpdateStatefulSet(b, {}));  // web-0 made at the new revision
  auto web0 = std::make_shared<v1::Pod>(f.api_->pods().back());
  web0->Status.Phase = "Running";
  web0->Status.Conditions = {{"Ready", "True"}};

  // Capturing starts after the two preparing passes, so a matching line can come only from the
  // pass that finishes the update.
  base::testing::ScopedVerbosity v4(4);
  base::testing::LogCapture log;
  ASSERT_FALSE(f.controller_->UpdateStatefulSet(b, {web0}));
  auto s = f.api_->statuses().back();
  // Guards the checks after it: if both templates had the same revision, they would hold without
  // the update having moved anything.
  ASSERT_NE(s.UpdateRevision, b.Status.CurrentRevision);
  EXPECT_EQ(s.CurrentRevision, s.UpdateRevision);
  // The one updated pod now counts as current, since its revision has become the current one.
  EXPECT_EQ(s.CurrentReplicas, 1);
  const std::string lines[] = {
      "StatefulSet default/web pod status replicas=1 ready=1 current=1 updated=1",
      "StatefulSet default/web revisions current=" + s.UpdateRevision + " update=" + s.UpdateRevision,
  };
  for (const auto& line : lines) EXPECT_TRUE(log.Has(line)) << line << "\n" << ::testing::PrintToString(log.Lines());
}

TEST(StatefulSetControlTest, PodsOfNeitherRevisionCountInNeither) {
  Fixture f;
  auto set = NewSet(3);
  set.Spec.PodManagementPolicy = "Parallel";
  ASSERT_FALSE(f.controller_->UpdateStatefulSet(set, {}));
  const std::vector<PodRef> made = f.Created("Running", true);
  std::vector<PodRef> stale;
  for (const auto& p : made) {
    auto copy = std::make_shared<v1::Pod>(*p);
    copy->ObjectMeta.Labels[kRevisionLabel] = "web-gone";  // a revision that no longer exists
    stale.push_back(copy);
  }
  f.api_->TakeCalls();
  ASSERT_FALSE(f.controller_->UpdateStatefulSet(set, stale));
  // An unknown revision is not the update revision, so these pods are replaced like outdated ones:
  // from the top, one per pass.
  EXPECT_EQ(f.api_->TakeCalls(), std::vector<std::string>{"delete pod web-2"});
  auto s = f.api_->statuses().back();
  EXPECT_EQ(s.Replicas, 3);
  // The pod deleted in this pass is still counted as existing and ready.
  EXPECT_EQ(s.ReadyReplicas, 3);
  EXPECT_EQ(s.CurrentReplicas, 0);  // never below zero
  EXPECT_EQ(s.UpdatedReplicas, 0);

  // A stale pod replaced for the update leaves the current count although
  // it was not counted there: two current pods, one taken off.
  std::vector<PodRef> one_stale = made;
  auto copy = std::make_shared<v1::Pod>(*one_stale[2]);
  copy->ObjectMeta.Labels[kRevisionLabel] = "web-gone";
  one_stale[2] = copy;
  f.api_->TakeCalls();
  ASSERT_FALSE(f.controller_->UpdateStatefulSet(set, one_stale));
  EXPECT_EQ(f.api_->TakeCalls(), std::vector<std::string>{"delete pod web-2"});
  EXPECT_EQ(f.api_->statuses().back().CurrentReplicas, 1);
}

// What one pass does to three running, ready pods of the first template
// when the set asks for less than a plain rollout: a set being deleted,
// "OnDelete", a pod without an ordinal, an ordered scale-down past pods that
// are not ready.
TEST(StatefulSetControlTest, PassesThatLeavePodsAlone) {
  struct Case {
    const char* name;
    std::function<void(apps::StatefulSet&)> shape;  // on a set of 3 replicas at the first template
    std::function<std::vector<PodRef>(const std::vector<PodRef>&)> pods;  // from the three made
    std::vector<std::string> calls;
    int32_t replicas_counted;
    bool made_at_update_revision = false;  // the pod made carries the update revision
  };
  // Copies the pod first, because a PodRef points to a const pod that the other cases' lists share
  // within the same run.
  auto unready = [](const PodRef& p) {
    auto copy = std::make_shared<v1::Pod>(*p);
    copy->Status.Conditions = {{"Ready", "False"}};
    return PodRef(copy);
  };
  const Case cases[] = {
      {"a set being deleted gets a status and a revision, its pods nothing",
       [](apps::StatefulSet& s) {
         // Replicas is 1 and the pass gets web-1 and web-2, so a live set would have one pod to
         // create, two to remove and a new template to roll out. The deletion timestamp stops all
         // of that, but the revision is still recorded.
         s = NewSet(1, "busybox:2");
         s.ObjectMeta.DeletionTimestamp = metav1::Time::Unix(1, 0);
       },
       [](const std::vector<PodRef>& made) { return std::vector<PodRef>{made[1], made[2]}; },
       {"create revision 2"}, 2},
      {"on delete, a new template replaces no pod",
       [](apps::StatefulSet& s) {
         s = NewSet(3, "busybox:2");
         // The pods are of the old template, yet none is deleted: this strategy leaves the
         // replacing to whoever deletes a pod.
         s.Spec.UpdateStrategy.Type = "OnDelete";
       },
       [](const std::vector<PodRef>& made) { return made; }, {"create revision 2"}, 3},
      {"on delete, a pod deleted by someone comes back at the new template",
       [](apps::StatefulSet& s) {
         s = NewSet(3, "busybox:2");
         s.Spec.UpdateStrategy.Type = "OnDelete";
       },
       [](const std::vector<PodRef>& made) { return std::vector<PodRef>{made[0], made[1]}; },
       {"create revision 2", "create pod web-2"}, 3, true},
      {"a pod whose ordinal does not fit is counted, never deleted", [](apps::StatefulSet&) {},
       [](const std::vector<PodRef>& made) {
         auto odd = std::make_shared<v1::Pod>(*made[0]);
         // The number does not fit an int32, so the ordinal is -1: neither one of 0..2 nor above
         // them. The pod adds to the replica count, giving 4, and is otherwise left alone.
         odd->ObjectMeta.Name = "web-99999999999";
         return std::vector<PodRef>{made[0], made[1], made[2], odd};
       },
       {}, 4},
      {"ordered scale-down takes the first pod that is not ready",
       [](apps::StatefulSet& s) { s.Spec.Replicas = 1; },
       [unready](const std::vector<PodRef>& made) { return std::vector<PodRef>{made[0], made[1], unready(made[2])}; },
       {"delete pod web-2"}, 3},
      {"ordered scale-down waits behind a lower pod that is not ready",
       [](apps::StatefulSet& s) { s.Spec.Replicas = 1; },
       [unready](const std::vector<PodRef>& made) {
         // Both web-1 and web-2 are above the single replica. Removal would begin with web-2, but
         // web-1, lower down, is not ready either and holds it up. In the case before, web-2 was
         // itself the lowest pod not ready and could go.
         return std::vector<PodRef>{made[0], unready(made[1]), unready(made[2])};
       },
       {}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto first = NewSet(3);
    // Parallel, so one pass makes the three pods the cases start from, whatever policy the case
    // itself uses.
    first.Spec.PodManagementPolicy = "Parallel";
    ASSERT_FALSE(f.controller_->UpdateStatefulSet(first, {}));
    const std::vector<PodRef> made = f.Created("Running", true);
    // Fatal because the cases index up to made[2].
    ASSERT_EQ(made.size(), 3u);
    const std::string first_revision = f.api_->statuses().back().UpdateRevision;
    f.api_->TakeCalls();

    auto set = NewSet(3);
    c.shape(set);
    // Must come after shape, which in several cases assigns a whole new set and would wipe a
    // revision stored earlier.
    set.Status.CurrentRevision = first_revision;
    ASSERT_FALSE(f.controller_->UpdateStatefulSet(set, c.pods(made)));
    EXPECT_EQ(f.api_->TakeCalls(), c.calls);
    const auto status = f.api_->statuses().back();
    EXPECT_EQ(status.Replicas, c.replicas_counted);
    if (c.made_at_update_revision) {
      // Makes sure the two revisions differ; otherwise a pod built at the old one would pass the
      // next check.
      ASSERT_NE(status.UpdateRevision, first_revision);
      EXPECT_EQ(RevisionOf(f.api_->pods().back()), status.UpdateRevision);
      EXPECT_EQ(f.api_->pods().back().Spec.Containers[0].Image, "busybox:2");
    }
  }
}

// Syncs through the caches, where the controller finds the set and claims its pods itself, then
// calls the informer handlers and watches the queue and the log.
TEST(StatefulSetControllerTest, SyncAndHandlers) {
  Fixture f;
  EXPECT_FALSE(f.controller_->Sync("default/web"));  // a deleted set: nothing to do
  auto set = NewSet(1);
  f.PutSet(set);
  // An owned pod whose name names another set is released; an owned member stays.
  auto member = Named("web-0");
  member.ObjectMeta.Labels = {{"app", "web"}};
  member.ObjectMeta.OwnerReferences = {{"apps/v1beta1", "StatefulSet", "web", "uid-web", true, true}};
  member.Status.Phase = "Running";
  member.Status.Conditions = {{"Ready", "True"}};
  // Copied once labels, owner and status are filled in, so only the name sets it apart: "db-0" has
  // the parent "db" and is no member of "web".
  auto stranger = member;
  stranger.ObjectMeta.Name = "db-0";
  f.PutPod(member);
  f.PutPod(stranger);
  ASSERT_FALSE(f.controller_->Sync("default/web"));
  auto patches = f.pod_control_->patches();
  // One patch in all: db-0 is released, and web-0, already owned, needs none.
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].name, "db-0");
  EXPECT_EQ(f.api_->statuses().back().Replicas, 1);

  // Handlers: a reference to another kind or another uid wakes nothing; an
  // orphan whose labels now match wakes the set; a resync wakes nothing.
  auto& q = f.controller_->queue();
  while (q->Len() > 0) q->Done(*q->Get());
  for (auto ref : {metav1::OwnerReference{"apps/v1beta1", "StatefulSet", "web", "other", true, true},
                   metav1::OwnerReference{"batch/v1", "Job", "web", "uid-web", true, true}}) {
    auto p = member;
    p.ObjectMeta.OwnerReferences = {ref};
    f.controller_->AddPod(Ref(p));
    EXPECT_EQ(q->Len(), 0);
  }
  auto orphan = Named("web-5");
  orphan.ObjectMeta.ResourceVersion = "1";
  auto before = Ref(orphan);
  f.controller_->UpdatePod(before, before);
  EXPECT_EQ(q->Len(), 0);
  orphan.ObjectMeta.Labels = {{"app", "web"}};
  // The version has to change along with the labels, since an update with equal versions is taken
  // for a resync and ignored.
  orphan.ObjectMeta.ResourceVersion = "2";
  // The old object has no labels and the new one matches the selector; for a pod without owner,
  // that change is what wakes the set.
  f.controller_->UpdatePod(before, f.PutPod(orphan));
  EXPECT_EQ(q->Len(), 1);

  // The handlers' lines print the labels as a map.
  base::testing::ScopedVerbosity v4(4);
  base::testing::LogCapture log;
  f.controller_->AddPod(Ref(member));
  EXPECT_TRUE(log.Has("Pod web-0 created, labels: map[app:web]"));
  // Same selector as the first set but another name and uid, so an orphan with app=web is now
  // selected by two sets, which is reported as a user error.
  auto twin = NewSet(1);
  twin.ObjectMeta.Name = "web2";
  twin.ObjectMeta.UID = "uid-web2";
  f.PutSet(twin);
  auto shared = Named("web-6");
  // The second label shows the order inside the printed map: app before tier.
  shared.ObjectMeta.Labels = {{"app", "web"}, {"tier", "front"}};
  f.controller_->AddPod(f.PutPod(shared));
  EXPECT_TRUE(log.Has("Orphan Pod web-6 created, labels: map[app:web tier:front]"));
  const std::string said = "user error: more than one StatefulSet is selecting pods with labels: map[app:web tier:front]";
  auto lines = log.Lines();
  // Compares the end of the line only, as the log may put something in front of the message.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(said); }));
  // An update's line gives both metadata in the field form.
  auto labelled = orphan;
  labelled.ObjectMeta.Labels = {{"app", "web"}, {"v", "2"}};
  labelled.ObjectMeta.ResourceVersion = "3";
  f.controller_->UpdatePod(Ref(orphan), f.PutPod(labelled));
  lines = log.Lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    // Checks pieces of the line, because other metadata fields stand between them.
    return l.starts_with("Orphan Pod web-5 updated, objectMeta {Name:web-5 ") &&
           l.find(" Labels:map[app:web] ") != std::string::npos &&
           l.find("} -> {Name:web-5 ") != std::string::npos && l.find(" Labels:map[app:web v:2] ") != std::string::npos;
  })) << ::testing::PrintToString(lines);
}

// A revision left without owner (its set deleted with orphaning and made
// again under the same name) is adopted before any pod is touched, and only
// by the set the API server still has under that name.
TEST(StatefulSetControllerTest, OrphanRevisionsAreAdoptedFirstBySameSet) {
  struct Case {
    const char* name;
    std::optional<std::string> fresh_uid;  // none: the fresh read fails
    const char* error;                     // none: adopted, then pods made
  };
  const Case cases[] = {
      {"same set", "uid-web", nullptr},
      {"another set under the name", "uid-other",
       "original StatefulSet default/web is gone: got uid uid-other, wanted uid-web"},
      {"set gone", std::nullopt, "not found"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Fixture f;
    auto set = NewSet(1);
    f.PutSet(set);
    // Built from the same template as the set, then made an orphan by clearing its owner. The uid
    // is set by hand because the adopting patch has to carry it.
    auto orphan = NewRevision(set, 1);
    ASSERT_TRUE(orphan.ok());
    orphan->ObjectMeta.Namespace = "default";
    orphan->ObjectMeta.UID = "uid-rev";
    orphan->ObjectMeta.OwnerReferences.clear();
    auto revisions = f.factory_->Apps().V1beta1().ControllerRevisions().Informer();
    ASSERT_TRUE(revisions->GetIndexer()->Update(Ref(*orphan)).ok());
    if (tc.fresh_uid) {
      auto fresh = set;
      // The cached set keeps "uid-web"; only the API server's answer differs, as if the set had
      // been deleted and made again before the cache noticed.
      fresh.ObjectMeta.UID = *tc.fresh_uid;
      f.api_->SetFreshSet(fresh);
    }
    Error err = f.controller_->Sync("default/web");
    auto calls = f.api_->TakeCalls();
    if (tc.error) {
      EXPECT_NE(err.Text().find(tc.error), std::string::npos) << err.Text();
      // A failed check stops the sync before its first write: neither a patch nor a pod.
      EXPECT_TRUE(calls.empty()) << ::testing::PrintToString(calls);
      continue;
    }
    ASSERT_FALSE(err) << err.Text();
    // Fatal, because the first call is read by index next.
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0].rfind("patch revision " + orphan->ObjectMeta.Name + " ", 0), 0u) << calls[0];
    EXPECT_NE(calls[0].find(R"("kind":"StatefulSet","name":"web","uid":"uid-web")"), std::string::npos) << calls[0];
    // The revision's own uid in the patch ties it to this object, so that it cannot adopt another
    // revision that has since taken the name.
    EXPECT_NE(calls[0].find(R"("uid":"uid-rev")"), std::string::npos) << calls[0];
    EXPECT_NE(std::find(calls.begin(), calls.end(), "create pod web-0"), calls.end());
  }
}

// A template set back to an older one makes that revision the update
// revision again under the next number; no third revision is made, and an
// unchanged template writes no revision at all.
TEST(StatefulSetControlTest, RevertedTemplateRenumbersItsRevision) {
  Fixture f;
  std::vector<std::string> names;
  for (const char* image : {"a", "b", "a", "a"}) {
    ASSERT_FALSE(f.controller_->UpdateStatefulSet(NewSet(0, image), {}));
    names.push_back(f.api_->statuses().back().UpdateRevision);
  }
  auto calls = f.api_->TakeCalls();
  auto revision_calls = std::vector<std::string>();
  std::copy_if(calls.begin(), calls.end(), std::back_inserter(revision_calls),
               [](const std::string& c) { return c.find("revision") != std::string::npos; });
  // "a" gets 1 and "b" gets 2. Going back to "a" finds its equal among the stored revisions and
  // raises it from 1 to 3, one above the highest. The fourth pass finds "a" already the newest and
  // writes nothing.
  EXPECT_EQ(revision_calls, (std::vector<std::string>{"create revision 1", "create revision 2", "renumber revision to 3"}));
  // Renumbering keeps the name, so pods labelled with the old revision match the update again.
  EXPECT_EQ(names[2], names[0]);
  EXPECT_NE(names[1], names[0]);
  EXPECT_EQ(names[3], names[0]);
}

TEST(StatefulSetControlTest, HistoryLimit) {
  struct Case {
    int32_t limit;
    int deleted;
  };
  // The finished set holds revisions for "a", "b" and "c", and "c" is in use, which leaves two to
  // judge by the limit. A limit of 0 deletes both, 1 deletes one and 5 none; a negative limit
  // keeps them all.
  for (const Case tc : {Case{-1, 0}, Case{0, 2}, Case{1, 1}, Case{5, 0}}) {
    SCOPED_TRACE(tc.limit);
    Fixture f;
    // Three templates in turn; the last is current and update, no pod holds the others.
    for (const char* image : {"a", "b", "c"}) {
      auto set = NewSet(0, image);
      set.Spec.RevisionHistoryLimit = tc.limit;
      ASSERT_FALSE(f.controller_->UpdateStatefulSet(set, {}));
    }
    auto set = NewSet(0, "c");
    set.Spec.RevisionHistoryLimit = tc.limit;
    // Naming "c" as the stored current revision makes it both current and update, so neither older
    // one is protected by being in use.
    set.Status.CurrentRevision = f.api_->statuses().back().CurrentRevision;
    // The passes above may have deleted revisions too; dropping their calls leaves the last pass
    // alone to be counted.
    f.api_->TakeCalls();
    ASSERT_FALSE(f.controller_->UpdateStatefulSet(set, {}));
    auto calls = f.api_->TakeCalls();
    EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                            [](const auto& c) { return c.rfind("delete revision", 0) == 0; }),
              tc.deleted);
  }
}

}  // namespace
}  // namespace unicorv::pkg::controller::statefulset
