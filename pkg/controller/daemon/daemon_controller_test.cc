/*
 * Drives a daemon sets controller synchronously, one SyncDaemonSet call or event handler at a
 * time, and checks what it decided. Objects are written straight into the informer caches, so the
 * controller hears of a change only when a test calls a handler or the next sync reads the cache.
 * Pod, status and revision writes go to fakes that record them; the status and revision fakes also
 * copy accepted writes back into the caches, while pod creations stay unseen until
 * ObserveCreatedPods announces them. Time comes from a fake clock that tests step by hand.
 * Expectations carry over between syncs, so a test that syncs again must first announce or drop
 * the outstanding ones.
 */
#include "pkg/controller/daemon/daemon_controller.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "base/mutex.h"
#include "base/testing/log_capture.h"
#include "machinery/api/errors/errors.h"
#include "pkg/controller/daemon/util/daemonset_util.h"
#include "pkg/controller/testing/fake_pod_control.h"
#include "pkg/controller/testing/fake_recorder.h"
#include "pkg/features/features.h"

namespace unicorv::pkg::controller::daemon {
namespace {

using namespace std::chrono_literals;
namespace apierrors = ::unicorv::machinery::api::errors;
using testing::FakePodControl;
using testing::FakeRecorder;

// Wraps a typed object in the shared const runtime object that both the indexers and the
// controller's event handlers take, so a test can pass the same form to either.
template <typename T>
cache::ObjectRef Ref(const T& o) {
  return std::make_shared<const machinery::runtime::Object>(machinery::runtime::Object::From(o));
}

// Daemon sets stored by name; status writes reach the informer's cache, as
// the watch would.
class FakeDaemonSets final : public DaemonSetClient {
 public:
  explicit FakeDaemonSets(std::shared_ptr<cache::SharedIndexInformer> inf) : inf_(std::move(inf)) {}
  // Changes only what Get answers and leaves the cache alone. That gap lets a test make the fresh
  // read differ from what the informer shows.
  void Put(const extensions::DaemonSet& ds) {
    base::MutexLock l(mu_);
    stored_[ds.ObjectMeta.Name] = ds;
  }
  // Makes the next n status writes fail. The write failures count down to 0 and stop by
  // themselves, but fail_get stays in force until the next call here.
  void FailUpdates(int n, bool fail_get) {
    base::MutexLock l(mu_);
    fail_updates_ = n;
    fail_get_ = fail_get;
  }
  std::vector<extensions::DaemonSet> updates() {
    base::MutexLock l(mu_);
    return updates_;
  }
  // The namespace is ignored and the name alone is the key, so two daemon sets of one name in
  // different namespaces would replace each other.
  std::pair<extensions::DaemonSet, Error> Get(const std::string&, const std::string& name) override {
    base::MutexLock l(mu_);
    if (fail_get_) return {{}, Error(base::Internal("read refused"))};
    auto it = stored_.find(name);
    if (it == stored_.end()) return {{}, Error(apierrors::NewNotFound({"extensions", "daemonsets"}, name))};
    return {it->second, {}};
  }
  std::pair<extensions::DaemonSet, Error> UpdateStatus(const extensions::DaemonSet& ds) override {
    base::MutexLock l(mu_);
    // Recorded before the failure check, so updates() counts attempts, refused ones included. The
    // tests rely on this to show that a failed write was not tried twice.
    updates_.push_back(ds);
    if (fail_updates_ > 0) {
      --fail_updates_;
      return {{}, Error(base::Internal("write refused"))};
    }
    stored_[ds.ObjectMeta.Name] = ds;
    // Without this the next sync would still find the old status in the cache and would write the
    // same status again, which breaks the check that an unchanged daemon set causes no further
    // write.
    EXPECT_TRUE(inf_->GetIndexer()->Update(Ref(ds)).ok());
    return {ds, {}};
  }

 private:
  std::shared_ptr<cache::SharedIndexInformer> inf_;
  base::Mutex mu_;
  std::map<std::string, extensions::DaemonSet> stored_ GUARDED_BY(mu_);
  std::vector<extensions::DaemonSet> updates_ GUARDED_BY(mu_);
  int fail_updates_ GUARDED_BY(mu_) = 0;
  bool fail_get_ GUARDED_BY(mu_) = false;
};

// Revisions stored by name and mirrored into the informer's cache, as the
// watch would.
class FakeRevisions final : public history::RevisionClient {
 public:
  explicit FakeRevisions(std::shared_ptr<cache::SharedIndexInformer> inf) : inf_(std::move(inf)) {}
  std::pair<history::Revision, Error> Get(const std::string&, const std::string& name) override {
    base::MutexLock l(mu_);
    auto it = stored_.find(name);
    if (it == stored_.end()) return {{}, Error(apierrors::NewNotFound({"apps", "controllerrevisions"}, name))};
    return {it->second, {}};
  }
  std::pair<history::Revision, Error> Create(const std::string&, const history::Revision& r) override {
    base::MutexLock l(mu_);
    // Counted before the duplicate check, so a refused creation counts too.
    ++creates_;
    if (stored_.count(r.ObjectMeta.Name)) {
      return {{}, Error(apierrors::NewAlreadyExists({"apps", "controllerrevisions"}, r.ObjectMeta.Name))};
    }
    return {Store(r), {}};
  }
  // Replaces or inserts without comparing resource versions, so this fake reports neither a
  // conflict nor a missing revision.
  std::pair<history::Revision, Error> Update(const history::Revision& r) override {
    base::MutexLock l(mu_);
    return {Store(r), {}};
  }
  Error Delete(const std::string&, const std::string& name) override {
    base::MutexLock l(mu_);
    auto it = stored_.find(name);
    if (it == stored_.end()) return Error(apierrors::NewNotFound({"apps", "controllerrevisions"}, name));
    // The cache entry goes first because it is built from the stored revision, which the erase
    // below destroys. The name is recorded last, so deleted() lists successful deletions in their
    // order.
    EXPECT_TRUE(inf_->GetIndexer()->Delete(Ref(it->second)).ok());
    stored_.erase(it);
    deleted_.push_back(name);
    return {};
  }
  // Ignores the patch body and answers with the stored revision unchanged, or with not found. The
  // lock is taken inside Get, so it is not taken here as well.
  std::pair<history::Revision, Error> Patch(const std::string&, const std::string& name, const std::string&) override {
    return Get("", name);
  }
  // Seeds a revision without touching the creation count, so a test can plant revisions and still
  // assert that the controller created none.
  history::Revision Put(history::Revision r) {
    base::MutexLock l(mu_);
    return Store(std::move(r));
  }
  std::map<std::string, history::Revision> stored() {
    base::MutexLock l(mu_);
    return stored_;
  }
  std::vector<std::string> deleted() {
    base::MutexLock l(mu_);
    return deleted_;
  }
  int creates() {
    base::MutexLock l(mu_);
    return creates_;
  }

 private:
  // The one path by which a revision enters the map and the cache, which keeps the two alike.
  // Callers hold the lock. An empty namespace becomes "ns", where the revision tests keep their
  // daemon sets, and each write gets a new resource version: "1" for the first, "2" for the
  // second. The returned copy carries both.
  history::Revision Store(history::Revision r) REQUIRES(mu_) {
    if (r.ObjectMeta.Namespace.empty()) r.ObjectMeta.Namespace = "ns";
    r.ObjectMeta.ResourceVersion = std::to_string(++rv_);
    stored_[r.ObjectMeta.Name] = r;
    EXPECT_TRUE(inf_->GetIndexer()->Update(Ref(r)).ok());
    return r;
  }
  std::shared_ptr<cache::SharedIndexInformer> inf_;
  base::Mutex mu_;
  std::map<std::string, history::Revision> stored_ GUARDED_BY(mu_);
  std::vector<std::string> deleted_ GUARDED_BY(mu_);
  int creates_ GUARDED_BY(mu_) = 0;
  int rv_ GUARDED_BY(mu_) = 0;
};

// A daemon set whose selector matches its own template. The UID follows from the name, "agent"
// giving "agent-uid", and several tests spell that UID out in owner references, so changing the
// scheme breaks them. The selector does not depend on the name: MakeDS("agent2") selects the same
// pods as MakeDS().
extensions::DaemonSet MakeDS(std::string name = "agent") {
  extensions::DaemonSet ds;
  ds.ObjectMeta.Name = std::move(name);
  ds.ObjectMeta.Namespace = "ns";
  ds.ObjectMeta.UID = ds.ObjectMeta.Name + "-uid";
  ds.ObjectMeta.Generation = 1;
  ds.Spec.Selector = metav1::LabelSelector{{{"app", "agent"}}, {}};
  ds.Spec.Template.ObjectMeta.Labels = {{"app", "agent"}};
  v1::Container c;
  c.Name = "agent";
  c.Image = "agent:1";
  ds.Spec.Template.Spec.Containers = {c};
  ds.Spec.TemplateGeneration = 1;
  ds.Spec.RevisionHistoryLimit = 10;
  // With OnDelete a sync leaves pods of an older template alone, so tests that are not about
  // updates see no deletions from that side. The rolling update test sets its own strategy.
  ds.Spec.UpdateStrategy.Type = "OnDelete";
  return ds;
}

// A node with room for 100 pods and 2 cpus. The shortage cases depend on these figures: a request
// of 3 cpus cannot fit, and their expected messages give the capacity as 2000 thousandths of a
// cpu.
v1::Node MakeNode(std::string name, std::map<std::string, std::string> labels = {}) {
  v1::Node n;
  n.ObjectMeta.Name = std::move(name);
  n.ObjectMeta.Labels = std::move(labels);
  n.ObjectMeta.ResourceVersion = "1";
  n.Status.Allocatable = {{"pods", machinery::api::resource::MustParse("100")},
                          {"cpu", machinery::api::resource::MustParse("2")},
                          {"memory", machinery::api::resource::MustParse("4Gi")}};
  return n;
}

// Replaces all the pod's conditions with a single Ready one. The transition time matters as well
// as the status, since a minimum ready time is measured from it.
void SetReady(v1::Pod* p, int64_t since_unix) {
  v1::PodCondition c;
  c.Type = "Ready";
  c.Status = "True";
  c.LastTransitionTime = metav1::Time::Unix(since_unix, 0);
  p->Status.Conditions = {c};
}

// Owns one controller together with its fakes, caches and clock. Nothing here starts the
// informers, so the caches hold just what the tests and fakes put there. Each test case builds its
// own Fixture, which keeps expectations, back-offs, events and queued keys from leaking into the
// next.
class Fixture {
 public:
  Fixture() {
    client::rest::Config c;
    // The clientset is needed to build the factory and the controller. The loopback host means
    // that a request which went past the fakes would not reach a cluster on the network.
    c.Host = "http://127.0.0.1:1";
    c.QPS = -1;
    cs_ = *client::corvane::Clientset::NewForConfig(c);
    factory_ = std::make_unique<client::informers::SharedInformerFactory>(cs_, 0s);
    // An arbitrary start well after the Unix times the tests use, such as 0, 1, 5 or 99. A pod
    // ready since 0 has thus been ready for 1,000,000 seconds, and a deletion stamped 1 lies in
    // the past.
    clock_.SetTime(base::clock::Time(std::chrono::seconds(1'000'000)));
    // The fakes get their informers from the same factory as the controller, so a write accepted
    // by a fake is in the cache the controller reads next.
    api_ = std::make_shared<FakeDaemonSets>(factory_->Extensions().V1beta1().DaemonSets().Informer());
    revisions_ = std::make_shared<FakeRevisions>(factory_->Apps().V1beta1().ControllerRevisions().Informer());
    Options o;
    o.clock = &clock_;
    o.pod_control = pods_;
    o.daemon_sets = api_;
    o.revisions = revisions_;
    o.recorder = recorder_;
    controller_ = NewDaemonSetsController(*factory_, cs_, o);
  }
  // Any name other than "pods" or "nodes" yields the daemon set informer, a misspelt one included.
  std::shared_ptr<cache::SharedIndexInformer> Informer(const char* what) {
    std::string w = what;
    if (w == "pods") return factory_->Core().V1().Pods().Informer();
    if (w == "nodes") return factory_->Core().V1().Nodes().Informer();
    return factory_->Extensions().V1beta1().DaemonSets().Informer();
  }
  // Writes both the cache and the fake API, so the two agree afterwards. To make them differ, call
  // api_->Put after this, as the adoption test does; the other order would overwrite the
  // difference.
  void PutDS(const extensions::DaemonSet& ds) {
    ASSERT_TRUE(Informer("ds")->GetIndexer()->Update(Ref(ds)).ok());
    api_->Put(ds);
  }
  void PutNode(const v1::Node& n) { ASSERT_TRUE(Informer("nodes")->GetIndexer()->Update(Ref(n)).ok()); }
  cache::ObjectRef PutPod(const v1::Pod& p) {
    auto ref = Ref(p);
    // EXPECT rather than ASSERT, because a fatal gtest assertion needs a function that returns
    // void.
    EXPECT_TRUE(Informer("pods")->GetIndexer()->Update(ref).ok());
    return ref;
  }
  // The indexer finds the entry by namespace and name, so a pod with nothing else set is enough.
  // The controller is not told, so a deletion it expects stays outstanding until the test drops
  // the expectations.
  void RemovePod(const std::string& name) {
    v1::Pod p;
    p.ObjectMeta.Namespace = "ns";
    p.ObjectMeta.Name = name;
    ASSERT_TRUE(Informer("pods")->GetIndexer()->Delete(Ref(p)).ok());
  }
  // Builds a running pod that the daemon set owns and selects, but does not store it; pass it to
  // PutPod for that. It carries the template's labels without a generation or revision hash, which
  // tests add where they matter. The creation time decides which of several pods on a node is
  // kept.
  v1::Pod DaemonPod(const extensions::DaemonSet& ds, std::string name, std::string node, int64_t created = 0) {
    v1::Pod p;
    p.ObjectMeta.Name = std::move(name);
    p.ObjectMeta.Namespace = "ns";
    p.ObjectMeta.UID = p.ObjectMeta.Name + "-uid";
    p.ObjectMeta.ResourceVersion = "1";
    p.ObjectMeta.CreationTimestamp = metav1::Time::Unix(created, 0);
    p.ObjectMeta.Labels = ds.Spec.Template.ObjectMeta.Labels;
    p.ObjectMeta.OwnerReferences = {{"extensions/v1beta1", "DaemonSet", ds.ObjectMeta.Name, ds.ObjectMeta.UID, true, true}};
    // Copied from the template as it is now, host ports and requests included, so the template
    // must be finished before the pod is made.
    p.Spec = ds.Spec.Template.Spec;
    p.Spec.NodeName = std::move(node);
    p.Status.Phase = "Running";
    return p;
  }
  // The pods the fake created so far, stored in the cache and announced.
  std::vector<std::string> ObserveCreatedPods(bool ready = false) {
    std::vector<std::string> nodes;
    for (const auto& c : pods_->creates()) {
      v1::Pod p;
      p.ObjectMeta.Namespace = c.ns;
      // The counter runs on across calls, so a second batch cannot overwrite pods of the first in
      // the cache.
      p.ObjectMeta.Name = "made-" + std::to_string(made_++);
      p.ObjectMeta.UID = p.ObjectMeta.Name + "-uid";
      p.ObjectMeta.Labels = c.tmpl.ObjectMeta.Labels;
      p.ObjectMeta.OwnerReferences = {*c.ref};
      p.ObjectMeta.ResourceVersion = "1";
      p.Spec = c.tmpl.Spec;
      p.Spec.NodeName = c.node;
      p.Status.Phase = "Running";
      if (ready) SetReady(&p, 0);
      // Both halves are needed: the cache entry lets the next sync count the pod on its node, and
      // the event lowers the creation expectation that would otherwise hold that sync back.
      controller_->AddPod(PutPod(p));
      nodes.push_back(c.node);
    }
    // Forgets the creations just announced. Without it the next call would announce them again
    // under new names.
    pods_->Clear();
    // Sorted so that callers can compare node names without depending on the order of creation.
    std::sort(nodes.begin(), nodes.end());
    return nodes;
  }
  // Empties the queue and returns the keys in order. The length is asked first, so Get is called
  // only while a key is there. Done closes each key, which a work queue requires before it hands
  // out the same key again.
  std::vector<std::string> Drain() {
    std::vector<std::string> out;
    while (controller_->queue()->Len() > 0) {
      auto k = controller_->queue()->Get();
      out.push_back(*k);
      controller_->queue()->Done(*k);
    }
    return out;
  }
  // The status of the last write attempted, whether or not it was accepted. With no write at all
  // it records a failure and returns a default status instead of reading the back of an empty
  // vector.
  extensions::DaemonSetStatus LastStatus() {
    auto u = api_->updates();
    EXPECT_FALSE(u.empty());
    return u.empty() ? extensions::DaemonSetStatus{} : u.back().Status;
  }

  // The controller gets a plain pointer to this clock. Members are destroyed in reverse order, so
  // the clock must stay declared ahead of controller_ to outlive the fixture's hold on it.
  base::clock::FakeClock clock_;
  std::shared_ptr<client::corvane::Clientset> cs_;
  std::unique_ptr<client::informers::SharedInformerFactory> factory_;
  std::shared_ptr<FakePodControl> pods_ = std::make_shared<FakePodControl>();
  std::shared_ptr<FakeDaemonSets> api_;
  std::shared_ptr<FakeRecorder> recorder_ = std::make_shared<FakeRecorder>();
  std::shared_ptr<FakeRevisions> revisions_;
  std::shared_ptr<DaemonSetsController> controller_;
  int made_ = 0;
};

v1::Taint MakeTaint(std::string key, std::string effect) {
  v1::Taint t;
  t.Key = std::move(key);
  t.Effect = std::move(effect);
  return t;
}

// Each case changes a daemon set and a node that would otherwise fit, then compares the three
// answers in the order of the test's name. The last answer shows how failures differ: an
// untolerated NoSchedule taint gives false, false, true, so a pod already there may stay, while
// NoExecute gives three times false and the pod must go. Out of disk still wants the pod but
// places none for now.
TEST(DaemonPlacement, SortsFitFailuresIntoWantedPlaceableKeepable) {
  struct Case {
    const char* what;
    std::function<void(extensions::DaemonSet*, v1::Node*, Fixture*)> setup;
    Placement want;
    std::string event;  // the FailedPlacement message, when one is due
  } cases[] = {
      {"fits", [](auto*, auto*, auto*) {}, {true, true, true}, ""},
      {"template names another node", [](auto* ds, auto*, auto*) { ds->Spec.Template.Spec.NodeName = "other"; },
       {false, false, false}, ""},
      {"node selector does not match",
       [](auto* ds, auto*, auto*) { ds->Spec.Template.Spec.NodeSelector = {{"disk", "ssd"}}; }, {false, false, false},
       ""},
      {"node selector matches",
       [](auto* ds, auto* n, auto*) {
         ds->Spec.Template.Spec.NodeSelector = {{"disk", "ssd"}};
         // The label goes on the node, so the selector that fails in the case before now matches.
         n->ObjectMeta.Labels["disk"] = "ssd";
       },
       {true, true, true}, ""},
      {"required node affinity does not match",
       [](auto* ds, auto*, auto*) {
         // One required term, zone in {a}. The node has no zone label, so the term cannot match.
         api::NodeSelectorRequirement req;
         req.Key = "zone";
         req.Operator = "In";
         req.Values = {"a"};
         api::NodeSelector sel;
         sel.NodeSelectorTerms = {{{req}}};
         api::NodeAffinity na;
         na.RequiredDuringSchedulingIgnoredDuringExecution = sel;
         ds->Spec.Template.Spec.Affinity = api::Affinity{na, std::nullopt, std::nullopt};
       },
       {false, false, false}, ""},
      {"out of disk", [](auto*, auto* n, auto*) { n->Status.Conditions = {{"OutOfDisk", "True"}}; },
       {true, false, true}, ""},
      {"untolerated NoSchedule taint",
       [](auto*, auto* n, auto*) { n->Spec.Taints = {MakeTaint("dedicated", "NoSchedule")}; },
       {false, false, true}, ""},
      {"untolerated NoExecute taint",
       [](auto*, auto* n, auto*) { n->Spec.Taints = {MakeTaint("dedicated", "NoExecute")}; },
       {false, false, false}, ""},
      {"not-ready taint is tolerated by every daemon pod",
       [](auto*, auto* n, auto*) { n->Spec.Taints = {MakeTaint(util::kNotReadyTaintKey, "NoExecute")}; },
       {true, true, true}, ""},
      {"host port held by another owner's pod",
       [](auto* ds, auto*, auto* f) {
         v1::ContainerPort port;
         port.HostPort = 8080;
         port.ContainerPort = 8080;
         ds->Spec.Template.Spec.Containers[0].Ports = {port};
         // Made after the ports are set, because DaemonPod copies the template's spec and the pod
         // must hold port 8080 itself.
         v1::Pod other = f->DaemonPod(*ds, "other", "n1");
         // Without an owner the pod counts as somebody else's. The next case keeps the owner, and
         // the same port then causes no conflict.
         other.ObjectMeta.OwnerReferences.clear();
         f->PutPod(other);
       },
       {false, false, false}, ""},
      {"host port held by this daemon set's own pod",
       [](auto* ds, auto*, auto* f) {
         v1::ContainerPort port;
         port.HostPort = 8080;
         ds->Spec.Template.Spec.Containers[0].Ports = {port};
         f->PutPod(f->DaemonPod(*ds, "mine", "n1"));
       },
       {true, true, true}, ""},
      {"cpu shortage",
       [](auto* ds, auto*, auto*) {
         // 3 cpus against the node's 2, which the message reports in thousandths as 3000 and 2000.
         ds->Spec.Template.Spec.Containers[0].Resources.Requests = {{"cpu", machinery::api::resource::MustParse("3")}};
       },
       {true, false, true},
       "Warning FailedPlacement failed to place pod on \"n1\": Node didn't have enough resource: cpu, requested: "
       "3000, used: 0, capacity: 2000"},
      // A shortage is told only when nothing else already keeps the pod off.
      {"out of disk and short of cpu",
       [](auto* ds, auto* n, auto*) {
         n->Status.Conditions = {{"OutOfDisk", "True"}};
         ds->Spec.Template.Spec.Containers[0].Resources.Requests = {{"cpu", machinery::api::resource::MustParse("3")}};
       },
       {true, false, true}, ""},
      {"untolerated NoSchedule taint and short of cpu",
       [](auto* ds, auto* n, auto*) {
         // The answer equals that of the taint alone, and no event is due although the cpu request
         // is also too large.
         n->Spec.Taints = {MakeTaint("dedicated", "NoSchedule")};
         ds->Spec.Template.Spec.Containers[0].Resources.Requests = {{"cpu", machinery::api::resource::MustParse("3")}};
       },
       {false, false, true}, ""},
      // The agent admits by the same checks: a full node or one short of a
      // resource the template asks for must not get a new pod.
      {"node at its pod limit",
       [](auto* ds, auto* n, auto* f) {
         // Room for one pod and one unowned pod present: 1 used plus 1 requested is 2, over the
         // capacity of 1.
         n->Status.Allocatable["pods"] = machinery::api::resource::MustParse("1");
         v1::Pod other = f->DaemonPod(*ds, "other", "n1");
         other.ObjectMeta.OwnerReferences.clear();
         f->PutPod(other);
       },
       {true, false, true},
       "Warning FailedPlacement failed to place pod on \"n1\": Node didn't have enough resource: pods, requested: "
       "1, used: 1, capacity: 1"},
      {"gpu the node lacks",
       [](auto* ds, auto*, auto*) {
         // The node lists no such resource, which counts as a capacity of 0, so even a request for
         // 1 falls short.
         ds->Spec.Template.Spec.Containers[0].Resources.Requests = {
             {api::kResourceNvidiaGPU, machinery::api::resource::MustParse("1")}};
       },
       {true, false, true},
       "Warning FailedPlacement failed to place pod on \"n1\": Node didn't have enough resource: "
       "alpha.corvane.internal/nvidia-gpu, requested: 1, used: 0, capacity: 0"},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto ds = MakeDS();
    auto node = MakeNode("n1");
    c.setup(&ds, &node, &f);
    auto [got, err] = f.controller_->NodeShouldRunDaemonPod(node, ds);
    ASSERT_FALSE(err) << c.what << ": " << err.Text();
    EXPECT_EQ(got, c.want) << c.what;
    auto events = f.recorder_->events();
    // An empty message demands that no event was recorded at all, so an unexpected warning fails
    // the case too.
    if (c.event.empty()) {
      EXPECT_TRUE(events.empty()) << c.what << ": " << (events.empty() ? "" : events[0]);
    } else {
      EXPECT_EQ(events, std::vector<std::string>{c.event}) << c.what;
    }
  }
}

// A critical pod of corv-system, with the gate on, is held only by the
// essential checks: no disk condition and no shortage keeps it off.
TEST(DaemonPlacement, CriticalPodSkipsConditionsAndResourceFit) {
  auto& gate = features::ProcessFeatureGate();
  ASSERT_TRUE(gate.Set("ExperimentalCriticalPodAnnotation=true").ok());
  // The gate belongs to the whole process. Resetting it in a destructor covers the early return of
  // a failed ASSERT as well, so later tests do not run with the gate on.
  struct Reset {
    ~Reset() { (void)features::ProcessFeatureGate().Set("ExperimentalCriticalPodAnnotation=false"); }
  } reset;
  Fixture f;
  auto ds = MakeDS();
  ds.ObjectMeta.Namespace = "corv-system";
  ds.Spec.Template.ObjectMeta.Annotations = {{"scheduler.alpha.corvane.internal/critical-pod", ""}};
  // Either this request or the disk condition below would by itself give true, false, true in the
  // table above. Here both are present and the answer must still be three times true.
  ds.Spec.Template.Spec.Containers[0].Resources.Requests = {{"cpu", machinery::api::resource::MustParse("3")}};
  auto node = MakeNode("n1");
  node.Status.Conditions = {{"OutOfDisk", "True"}};
  auto [got, err] = f.controller_->NodeShouldRunDaemonPod(node, ds);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(got, (Placement{true, true, true}));
  EXPECT_TRUE(f.recorder_->events().empty());
  // The essential checks still hold it: a node selector that misses.
  ds.Spec.Template.Spec.NodeSelector = {{"disk", "ssd"}};
  EXPECT_EQ(f.controller_->NodeShouldRunDaemonPod(node, ds).first, (Placement{false, false, false}));
}

// Three syncs in a row: the first creates the pods, the second counts them once they are observed,
// and the third finds nothing left to do.
TEST(DaemonSetsController, CreatesOnePodPerFittingNodeAndWritesStatus) {
  Fixture f;
  auto ds = MakeDS();
  f.PutDS(ds);
  f.PutNode(MakeNode("n1"));
  f.PutNode(MakeNode("n2"));
  auto tainted = MakeNode("n3");
  // The template does not tolerate this taint, so n3 is not wanted and the desired number is 2,
  // not 3.
  tainted.Spec.Taints = {MakeTaint("dedicated", "NoSchedule")};
  f.PutNode(tainted);

  {
    // The two lines checked below are logged at a raised verbosity. The block ends the capture and
    // the raised level together.
    base::testing::ScopedVerbosity v4(4);
    base::testing::LogCapture log;
    ASSERT_FALSE(f.controller_->SyncDaemonSet("ns/agent"));
    // The node and pod lists as lists, in either order of the nodes.
    auto lines = log.Lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
      return l == "Nodes needing daemon pods for daemon set agent: [n1 n2], creating 2" ||
             l == "Nodes needing daemon pods for daemon set agent: [n2 n1], creating 2";
    }));
    EXPECT_TRUE(log.Has("Pods to delete for daemon set agent: [], deleting 0"));
  }
  auto creates = f.pods_->creates();
  ASSERT_EQ(creates.size(), 2u);
  const auto& tmpl = creates[0].tmpl;
  EXPECT_EQ(*creates[0].ref, (metav1::OwnerReference{"extensions/v1beta1", "DaemonSet", "agent", "agent-uid", true, true}));
  EXPECT_EQ(tmpl.ObjectMeta.Labels.at("pod-template-generation"), "1");
  const std::string hash = tmpl.ObjectMeta.Labels.at("controller-revision-hash");
  // The template in MakeDS has no tolerations, so both were added while the pod template was
  // prepared.
  EXPECT_EQ(tmpl.Spec.Tolerations.size(), 2u);

  // The revision is named and labelled by the hash and holds the template patch.
  auto revs = f.revisions_->stored();
  ASSERT_EQ(revs.size(), 1u);
  const auto& rev = revs.begin()->second;
  EXPECT_EQ(rev.ObjectMeta.Name, "agent-" + hash);
  EXPECT_EQ(rev.ObjectMeta.Labels.at("controller-revision-hash"), hash);
  EXPECT_EQ(rev.Revision, 1);
  // A search that may match only at position 0, which makes this a test of the prefix.
  EXPECT_EQ(rev.Data.Raw.data.rfind("{\"spec\":{\"template\":{\"$patch\":\"replace\",", 0), 0u) << rev.Data.Raw.data;
  EXPECT_TRUE(*Match(ds, rev));

  EXPECT_EQ(f.LastStatus().DesiredNumberScheduled, 2);
  // Still 0, because the status counts pods in the cache and the two just requested have not been
  // observed.
  EXPECT_EQ(f.LastStatus().CurrentNumberScheduled, 0);
  EXPECT_EQ(f.ObserveCreatedPods(true), (std::vector<std::string>{"n1", "n2"}));
  ASSERT_FALSE(f.controller_->SyncDaemonSet("ns/agent"));
  EXPECT_TRUE(f.pods_->creates().empty());
  auto st = f.LastStatus();
  EXPECT_EQ(st.CurrentNumberScheduled, 2);
  EXPECT_EQ(st.NumberReady, 2);
  // The daemon set asks for no minimum ready time, so a ready pod is available at once.
  EXPECT_EQ(st.NumberAvailable, 2);
  EXPECT_EQ(st.UpdatedNumberScheduled, 2);
  EXPECT_EQ(st.NumberUnavailable, 0);
  EXPECT_EQ(st.NumberMisscheduled, 0);
  EXPECT_EQ(st.ObservedGeneration, 1);
  // Still 1 after two syncs: the second found the stored revision that matches the template and
  // reused it.
  EXPECT_EQ(f.revisions_->creates(), 1);

  // Nothing changed: no further status write.
  size_t writes = f.api_->updates().size();
  ASSERT_FALSE(f.controller_->SyncDaemonSet("ns/agent"));
  EXPECT_EQ(f.api_->updates().size(), writes);
}

// With 300 nodes the first sync stops at 250 creations. The second creates nothing, since those
// 250 are still expected. Once they are observed, the third makes the remaining 300 - 250 = 50.
TEST(DaemonSetsController, CreatesAtMostABurstPerSync) {
  Fixture f;
  f.PutDS(MakeDS());
  for (int i = 0; i < 300; ++i) f.PutNode(MakeNode("n" + std::to_string(i)));
  ASSERT_FALSE(f.controller_->SyncDaemonSet("ns/agent"));
  EXPECT_EQ(f.pods_->creates().size(), 250u);
  EXPECT_EQ(f.controller_->expectations().GetExpectations("ns/agent")->GetExpectations(), (std::pair<int64_t, int64_t>{250, 0}));
  ASSERT_FALSE(f.controller_->SyncDaemonSet("ns/agent"));  // still waiting
  EXPECT_EQ(f.pods_->creates().size(), 250u);
  // Also clears the fake's list, so the 50 below are the new creations alone and not a running
  // total.
  f.ObserveCreatedPods();
  ASSERT_FALSE(f.controller_->SyncDaemonSet("ns/agent"));
  EXPECT_EQ(f.pods_->creates().size(), 50u);
}

TEST(DaemonSetsController, FailedRequestsLowerTheirExpectationsAtOnce) {
  // A request that failed is never observed, so it must not hold the next
  // sync back; its error is part of the sync's answer.
  struct Case {
    const char* name;
    int nodes;          // fitting nodes, none holding a pod yet
    int extra_on_n0;    // surplus pods on n0, each to be deleted
    int failed_creates;
    int failed_deletes;
    // For one failed create of three, 3 expected less 1 leaves 2. For one failed delete, n0 holds
    // "keep" and two extras, so 2 deletions are expected and the failure leaves 1.
    std::pair<int64_t, int64_t> want;  // outstanding creations, deletions
  } cases[] = {
      {"all succeed", 3, 0, 0, 0, {3, 0}},
      {"one create fails", 3, 0, 1, 0, {2, 0}},
      {"every create fails", 2, 0, 2, 0, {0, 0}},
      {"one delete fails", 1, 2, 0, 1, {0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto ds = MakeDS();
    f.PutDS(ds);
    for (int i = 0; i < c.nodes; ++i) f.PutNode(MakeNode("n" + std::to_string(i)));
    if (c.extra_on_n0 > 0) {
      f.PutPod(f.DaemonPod(ds, "keep", "n0", 1));
      // Created at 10 and later, while "keep" dates from 1, so the extras are the ones chosen for
      // deletion.
      for (int i = 0; i < c.extra_on_n0; ++i) f.PutPod(f.DaemonPod(ds, "extra" + std::to_string(i), "n0", 10 + i));
    }
    f.pods_->FailCreates(std::vector<Error>(c.failed_creates, Error(base::Unavailable("create refused"))));
    f.pods_->FailDeletes(std::vector<Error>(c.failed_deletes, Error(base::Unavailable("delete refused"))));
    Error err = f.controller_->SyncDaemonSet("ns/agent");
    EXPECT_EQ(f.controller_->expectations().GetExpectations("ns/agent")->GetExpectations(), c.want);
    // Compares two booleans, so the refusal must appear in the error when a creation failed and
    // must be absent when none did.
    EXPECT_EQ(err.Text().find("create refused") != std::string::npos, c.failed_creates > 0) << err.Text();
    EXPECT_EQ(err.Text().find("delete refused") != std::string::npos, c.failed_deletes > 0) << err.Text();
  }
}

// The cache shows the same daemon set in every case; only the fresh read varies. A different UID
// means another object now has the name, and adopting for it would tie the pod to an owner that no
// longer exists.
TEST(DaemonSetsController, AdoptsAnOrphanOnlyWhileTheFreshReadIsTheSameDaemonSet) {
  struct Case {
    const char* name;
    std::string fresh_uid;  // empty: the cached one
    bool fresh_deleting;
    bool adopted;
    std::string error;  // part of the sync's error; empty: none
  } cases[] = {
      {"same daemon set", "", false, true, ""},
      {"replaced under the same name", "other-uid", false, false,
       "original DaemonSet ns/agent is gone: got uid other-uid, wanted "},
      {"being deleted", "", true, false, "deleted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto ds = MakeDS();
    f.PutDS(ds);
    auto fresh = ds;
    if (!c.fresh_uid.empty()) fresh.ObjectMeta.UID = c.fresh_uid;
    if (c.fresh_deleting) fresh.ObjectMeta.DeletionTimestamp = metav1::Time::Unix(1, 0);
    // Replaces the API's copy alone, after PutDS wrote both. The cached one keeps its UID and has
    // no deletion time.
    f.api_->Put(fresh);
    f.PutNode(MakeNode("n0"));
    auto orphan = f.DaemonPod(ds, "orphan", "n0", 1);
    // An orphan has no owner but keeps labels that the selector matches, which makes it a
    // candidate for adoption.
    orphan.ObjectMeta.OwnerReferences.clear();
    f.PutPod(orphan);
    Error err = f.controller_->SyncDaemonSet("ns/agent");
    int adoptions = 0;
    for (const auto& p : f.pods_->patches()) {
      if (p.name == "orphan" && p.patch.find("ownerReferences") != std::string::npos) ++adoptions;
    }
    // Every claim of the sync adopts while the cache still shows an orphan.
    EXPECT_EQ(adoptions > 0, c.adopted) << adoptions;
    if (c.error.empty()) {
      EXPECT_FALSE(err) << err.Text();
    } else {
      // Only part of the text is compared. In the replaced case the UID that was wanted follows
      // the quoted words.
      EXPECT_NE(err.Text().find(c.error), std::string::npos) << err.Text();
    }
  }
}

// What a node holds is what the claim keeps: an owned pod relabelled away
// is released, and a pod on its way out no longer fills its node.
TEST(DaemonSetsController, StraysAreReleasedAndPodsBeingDeletedLeaveTheirNodeEmpty) {
  Fixture f;
  auto ds = MakeDS();
  f.PutDS(ds);
  f.PutNode(MakeNode("n0"));
  f.PutNode(MakeNode("n1"));
  auto going = f.DaemonPod(ds, "going", "n0", 1);
  going.ObjectMeta.DeletionTimestamp = metav1::Time::Unix(5, 0);
  f.PutPod(going);
  auto stray = f.DaemonPod(ds, "stray", "n1", 1);
  // The owner reference stays while the labels no longer match the selector, and it is this pair
  // that makes the pod a stray.
  stray.ObjectMeta.Labels = {{"app", "debugging"}};
  f.PutPod(stray);
  ASSERT_FALSE(f.controller_->SyncDaemonSet("ns/agent"));

  // Each claim of the sync releases what the cache still shows as owned.
  std::set<std::string> released;
  // A set, because the fake does not apply patches to the cache and several claims in one sync may
  // release the same pod.
  for (const auto& p : f.pods_->patches()) {
    if (p.patch.find(R"("$patch":"delete")") != std::string::npos) released.insert(p.name);
  }
  EXPECT_EQ(released, std::set<std::string>{"stray"});
  std::vector<std::string> nodes;
  for (const auto& c : f.pods_->creates()) nodes.push_back(c.node);
  std::sort(nodes.begin(), nodes.end());
  // n0 holds just a pod being deleted and n1 just the released stray, so both count as empty and
  // get a new pod. Neither of the old pods is deleted by the sync.
  EXPECT_EQ(nodes, (std::vector<std::string>{"n0", "n1"}));
  EXPECT_TRUE(f.pods_->deletes().empty());
}

TEST(DaemonSetsController, KeepsTheOldestPodAndRemovesPodsFromUnfitNodes) {
  Fixture f;
  auto ds = MakeDS();
  f.PutDS(ds);
  f.PutNode(MakeNode("n1"));
  auto unfit = MakeNode("n2");
  // NoExecute is needed here: under NoSchedule the pod on n2 would be allowed to stay.
  unfit.Spec.Taints = {MakeTaint("dedicated", "NoExecute")};
  f.PutNode(unfit);
  f.PutPod(f.DaemonPod(ds, "b", "n1", 10));
  f.PutPod(f.DaemonPod(ds, "a", "n1", 10));  // same age, smaller name: kept
  f.PutPod(f.DaemonPod(ds, "c", "n1", 5));   // oldest: kept... by time
  f.PutPod(f.DaemonPod(ds, "d", "n2", 1));
  ASSERT_FALSE(f.controller_->SyncDaemonSet("ns/agent"));
  auto deletes = f.pods_->deletes();
  std::sort(deletes.begin(), deletes.end());
  // On n1 pod c dates from 5, ahead of a and b at 10, so both of those go. On n2 pod d goes
  // because of the taint, though it is the oldest of all. With c still on n1 and n2 unfit, no
  // creation follows.
  EXPECT_EQ(deletes, (std::vector<std::string>{"ns/a", "ns/b", "ns/d"}));
  EXPECT_TRUE(f.pods_->creates().empty());
}

// n1 has a second, healthy pod, so losing the failed one leaves it served. n2 loses its last pod,
// and that is where the back-off shows.
TEST(DaemonSetsController, FailedPodIsReplacedOnlyAfterItsNodesBackOff) {
  Fixture f;
  auto ds = MakeDS();
  f.PutDS(ds);
  f.PutNode(MakeNode("n1"));
  f.PutNode(MakeNode("n2"));
  auto failed = f.DaemonPod(ds, "sick", "n1");
  failed.Status.Phase = "Failed";
  f.PutPod(failed);
  f.PutPod(f.DaemonPod(ds, "fine", "n1"));
  f.PutPod(f.DaemonPod(ds, "other", "n2"));

  Error err = f.controller_->SyncDaemonSet("ns/agent");
  // The sync returns an error although the deletion went through, and the healthy pod beside the
  // failed one is untouched.
  EXPECT_EQ(err.Text(), "deleted 1 failed pods of DaemonSet ns/agent");
  EXPECT_EQ(f.pods_->deletes(), std::vector<std::string>{"ns/sick"});
  EXPECT_EQ(f.recorder_->events(),
            std::vector<std::string>{"Warning FailedDaemonPod Found failed daemon pod ns/sick on node n1, will try to kill it"});

  // The last pod on n2 fails: it goes, and n2 gets no pod while in back-off.
  f.pods_->Clear();
  f.RemovePod("sick");
  // The deletion was never announced, so it is still expected. Left in place, that expectation
  // would keep the next sync from managing pods.
  f.controller_->expectations().DeleteExpectations("ns/agent");
  auto failed2 = f.DaemonPod(ds, "other", "n2");
  failed2.Status.Phase = "Failed";
  failed2.ObjectMeta.ResourceVersion = "2";
  // Same namespace and name as the running pod on n2, so this replaces it in the cache.
  f.PutPod(failed2);
  EXPECT_TRUE(f.controller_->SyncDaemonSet("ns/agent"));
  EXPECT_EQ(f.pods_->deletes(), std::vector<std::string>{"ns/other"});
  f.pods_->Clear();
  f.RemovePod("other");
  f.controller_->expectations().DeleteExpectations("ns/agent");
  ASSERT_FALSE(f.controller_->SyncDaemonSet("ns/agent"));
  // n2 is empty now, but the sync creates nothing and returns no error, so a node in back-off is
  // simply passed over.
  EXPECT_TRUE(f.pods_->creates().empty());
  // The back-off is read from the fake clock, and the extra millisecond puts the time past its end
  // rather than on it.
  f.clock_.Step(kFailedPodBackoffInitial + 1ms);
  ASSERT_FALSE(f.controller_->SyncDaemonSet("ns/agent"));
  auto creates = f.pods_->creates();
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].node, "n2");
}

TEST(DaemonSetsController, SelectingAllAndDeletedDaemonSets) {
  Fixture f;
  auto ds = MakeDS();
  // An empty selector would match every pod in the namespace. The controller warns and creates
  // nothing, although n1 would fit.
  ds.Spec.Selector = metav1::LabelSelector{};
  f.PutDS(ds);
  f.PutNode(MakeNode("n1"));
  ASSERT_FALSE(f.controller_->SyncDaemonSet("ns/agent"));
  EXPECT_EQ(f.recorder_->events(),
            std::vector<std::string>{
                "Warning SelectingAll This daemon set is selecting all pods. A non-empty selector is required."});
  EXPECT_TRUE(f.pods_->creates().empty());

  Fixture g;
  auto gone = MakeDS();
  gone.ObjectMeta.DeletionTimestamp = metav1::Time::Unix(1, 0);
  g.PutDS(gone);
  g.PutNode(MakeNode("n1"));
  ASSERT_FALSE(g.controller_->SyncDaemonSet("ns/agent"));
  EXPECT_TRUE(g.pods_->creates().empty());
  // A daemon set being deleted gets no new pods, yet its status is still written and counts n1 as
  // desired.
  EXPECT_EQ(g.LastStatus().DesiredNumberScheduled, 1);
  // A key whose daemon set is not in the cache counts as done, not as an error.
  ASSERT_FALSE(g.controller_->SyncDaemonSet("ns/missing"));
}

// Refuses one status write per case. When the read afterwards succeeds, the sync reports the write
// error; when it fails too, the read error is reported instead.
TEST(DaemonSetsController, StatusWriteFailureIsNotRetriedInTheSync) {
  struct Case {
    bool fail_get;
    const char* want;
  } cases[] = {
      {false, "error storing status for daemon set ns/agent: write refused"},
      // The re-read's error takes the update's place.
      {true, "error storing status for daemon set ns/agent: read refused"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.PutDS(MakeDS());
    f.PutNode(MakeNode("n1"));
    f.api_->FailUpdates(1, c.fail_get);
    EXPECT_EQ(f.controller_->SyncDaemonSet("ns/agent").Text(), c.want);
    // Attempts are recorded even when refused, and a second write would have been accepted, so a
    // count of 1 shows that there was none.
    EXPECT_EQ(f.api_->updates().size(), 1u);
  }
}

// With every pod old and ready, the number of deletions equals the budget. A limit of 1 allows
// one, and 20% of 7 is 1.4, rounded up to 2. Leaving n0 empty makes one of five daemons
// unavailable already, as many as the limit of 1 allows, so no pod is deleted.
TEST(DaemonSetsController, RollingUpdateStaysWithinMaxUnavailable) {
  struct Case {
    const char* what;
    int nodes;
    api::IntOrString max;
    bool one_node_empty;
    size_t want_deleted;
  } cases[] = {
      {"one at a time", 5, api::IntOrString::FromInt(1), false, 1},
      {"20% of 7 rounds up to 2", 7, api::IntOrString::FromString("20%"), false, 2},
      {"a node without a pod uses up the budget", 5, api::IntOrString::FromInt(1), true, 0},
  };
  for (const auto& c : cases) {
    Fixture f;
    auto ds = MakeDS();
    ds.Spec.UpdateStrategy.Type = "RollingUpdate";
    ds.Spec.UpdateStrategy.RollingUpdate = extensions::RollingUpdateDaemonSet{c.max};
    ds.Spec.TemplateGeneration = 2;  // the pods below are of generation 1
    f.PutDS(ds);
    for (int i = 0; i < c.nodes; ++i) {
      std::string node = "n" + std::to_string(i);
      f.PutNode(MakeNode(node));
      if (c.one_node_empty && i == 0) continue;
      auto p = f.DaemonPod(ds, "old-" + std::to_string(i), node);
      p.ObjectMeta.Labels["pod-template-generation"] = "1";
      // The old pods must be available, otherwise they would use up the budget themselves.
      SetReady(&p, 0);
      f.PutPod(p);
    }
    Error err = f.controller_->SyncDaemonSet("ns/agent");
    ASSERT_FALSE(err) << c.what << ": " << err.Text();
    EXPECT_EQ(f.pods_->deletes().size(), c.want_deleted) << c.what;
  }
}

// No node is needed, since a sync records revisions even when no pod is due. The numbers run 1 for
// the first template and 2 for the changed one; going back lifts the first revision to 3 instead
// of creating another.
TEST(DaemonSetsController, RevisionsAreReusedRenumberedAndPruned) {
  Fixture f;
  auto ds = MakeDS();
  f.PutDS(ds);
  ASSERT_FALSE(f.controller_->SyncDaemonSet("ns/agent"));
  // One revision is stored at this point, so begin() is that one. Its name is kept to recognise it
  // later.
  std::string first = f.revisions_->stored().begin()->first;

  // Change the template, then change it back: the first revision is current again.
  auto changed = ds;
  changed.Spec.Template.Spec.Containers[0].Image = "agent:2";
  changed.ObjectMeta.ResourceVersion = "2";
  f.PutDS(changed);
  ASSERT_FALSE(f.controller_->SyncDaemonSet("ns/agent"));
  EXPECT_EQ(f.revisions_->stored().size(), 2u);
  ds.ObjectMeta.ResourceVersion = "3";
  f.PutDS(ds);
  ASSERT_FALSE(f.controller_->SyncDaemonSet("ns/agent"));
  auto revs = f.revisions_->stored();
  EXPECT_EQ(revs.size(), 2u);
  EXPECT_EQ(revs.at(first).Revision, 3);
  // Two creations over three syncs: the third sync only renumbered.
  EXPECT_EQ(f.revisions_->creates(), 2);

  // A limit of 0 prunes every old revision no pod carries.
  ds.Spec.RevisionHistoryLimit = 0;
  f.PutDS(ds);
  ASSERT_FALSE(f.controller_->SyncDaemonSet("ns/agent"));
  EXPECT_EQ(f.revisions_->stored().size(), 1u);
  EXPECT_EQ(f.revisions_->stored().begin()->first, first);
}

// Twelve old revisions against a limit of 10 leave 12 - 10 = 2 to delete. Going from the oldest,
// old1 and old2 are passed over because pods carry their hashes, so old3 and old4 go. Revisions in
// use count towards the limit but are not deleted.
TEST(DaemonSetsController, PrunesOldestRevisionsNoPodCarries) {
  Fixture f;
  auto ds = MakeDS();
  f.PutDS(ds);
  for (int i = 1; i <= 12; ++i) {
    history::Revision r;
    r.ObjectMeta.Name = "old" + std::to_string(i);
    r.ObjectMeta.Labels = {{"app", "agent"}, {"controller-revision-hash", "h" + std::to_string(i)}};
    r.ObjectMeta.OwnerReferences = {{"extensions/v1beta1", "DaemonSet", "agent", "agent-uid", true, true}};
    r.Revision = i;
    // Differs from the patch of the daemon set's template, so none of the twelve is taken for the
    // current revision and the sync adds its own.
    r.Data.Raw.data = "{}";
    f.revisions_->Put(r);
  }
  for (int i : {1, 2}) {
    // No such node is in the cache. The pod still protects its revision, because what counts is
    // the hash it carries.
    auto p = f.DaemonPod(ds, "p" + std::to_string(i), "gone-node");
    p.ObjectMeta.Labels["controller-revision-hash"] = "h" + std::to_string(i);
    f.PutPod(p);
  }
  ASSERT_FALSE(f.controller_->SyncDaemonSet("ns/agent"));
  EXPECT_EQ(f.revisions_->deleted(), (std::vector<std::string>{"old3", "old4"}));
}

// Two revisions hold the same patch as the template. The one with the higher number, dup-b at 5,
// stays current; pods of dup-a are relabelled to it and dup-a is then deleted.
TEST(DaemonSetsController, DuplicateCurrentRevisionsKeepTheNewest) {
  Fixture f;
  auto ds = MakeDS();
  f.PutDS(ds);
  const std::string patch = *GetPatch(ds);
  for (auto [name, number] : std::vector<std::pair<std::string, int64_t>>{{"dup-a", 4}, {"dup-b", 5}}) {
    history::Revision r;
    r.ObjectMeta.Name = name;
    r.ObjectMeta.Labels = {{"app", "agent"}, {"controller-revision-hash", name}};
    r.ObjectMeta.OwnerReferences = {{"extensions/v1beta1", "DaemonSet", "agent", "agent-uid", true, true}};
    r.Revision = number;
    // Taken from GetPatch so that both revisions match the current template exactly. Any other
    // data would make them old revisions and the sync would create a third.
    r.Data.Raw.data = patch;
    f.revisions_->Put(r);
  }
  auto stale = f.DaemonPod(ds, "stale", "gone-node");
  stale.ObjectMeta.Labels["controller-revision-hash"] = "dup-a";
  f.PutPod(stale);
  auto current = f.DaemonPod(ds, "current", "gone-node");
  current.ObjectMeta.Labels["controller-revision-hash"] = "dup-b";
  f.PutPod(current);
  ASSERT_FALSE(f.controller_->SyncDaemonSet("ns/agent"));
  auto patches = f.pods_->patches();
  // One patch in all: the pod that already carries dup-b is left alone.
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].name, "stale");
  EXPECT_EQ(patches[0].patch, R"({"metadata":{"labels":{"controller-revision-hash":"dup-b"}}})");
  EXPECT_EQ(f.revisions_->deleted(), std::vector<std::string>{"dup-a"});
  EXPECT_EQ(f.revisions_->creates(), 0);
}

// The name for the first revision is taken by one with other contents. The sync must not use that
// revision; it raises the collision count, which is an input of the hash, and returns the error.
TEST(DaemonSetsController, HashCollisionRaisesTheCountAndFailsTheSync) {
  Fixture f;
  auto ds = MakeDS();
  f.PutDS(ds);
  history::Revision squatter;
  // The name the controller will pick while the status has no collision count, hence the nullopt.
  // It has to come from the same hash function, or the names would not clash.
  squatter.ObjectMeta.Name = "agent-" + std::to_string(ComputeHash(ds.Spec.Template, std::nullopt));
  squatter.Data.Raw.data = "{\"other\":true}";
  f.revisions_->Put(squatter);
  Error err = f.controller_->SyncDaemonSet("ns/agent");
  EXPECT_EQ(err.Text(), "failed to construct revisions of DaemonSet: controllerrevisions.apps \"" +
                            squatter.ObjectMeta.Name + "\" already exists");
  auto updates = f.api_->updates();
  ASSERT_EQ(updates.size(), 1u);
  // From unset to 1, in the only status write of the sync. The sync ends there, before any pod is
  // created.
  EXPECT_EQ(updates[0].Status.CollisionCount, std::optional<int64_t>(1));
  EXPECT_TRUE(f.pods_->creates().empty());
}

TEST(DaemonSetsController, NodeUpdatesQueueOnlyWhenPlacementMayChange) {
  Fixture f;
  f.PutDS(MakeDS());
  auto node = MakeNode("n1");
  v1::NodeCondition ready;
  ready.Type = "Ready";
  ready.Status = "True";
  node.Status.Conditions = {ready};
  auto heartbeat = node;
  // The heartbeat time is the sole difference from the old node. Such an update does not touch
  // placement, so it must not wake the daemon sets.
  heartbeat.Status.Conditions[0].LastHeartbeatTime = metav1::Time::Unix(99, 0);
  f.controller_->UpdateNode(Ref(node), Ref(heartbeat));
  EXPECT_TRUE(f.Drain().empty());
  auto tainted = node;
  // Moves n1 from three times true to false, false, true, so the answer changes and the daemon set
  // is queued. The earlier Drain keeps its key from being confused with one queued before.
  tainted.Spec.Taints = {MakeTaint("dedicated", "NoSchedule")};
  f.controller_->UpdateNode(Ref(node), Ref(tainted));
  EXPECT_EQ(f.Drain(), std::vector<std::string>{"ns/agent"});
  f.controller_->AddNode(Ref(node));
  EXPECT_EQ(f.Drain(), std::vector<std::string>{"ns/agent"});
}

// A revision the daemon set owns is its own work and wakes nothing when
// added; an orphan it selects wakes it, and so does any later change or the
// removal of one it owns.
TEST(DaemonSetsController, RevisionEventsQueueOnlyWhatTheyConcern) {
  Fixture f;
  auto ds = MakeDS();
  f.PutDS(ds);
  apps::ControllerRevision owned;
  owned.ObjectMeta.Namespace = "ns";
  owned.ObjectMeta.Name = "agent-1";
  owned.ObjectMeta.Labels = {{"app", "agent"}};
  owned.ObjectMeta.ResourceVersion = "1";
  owned.ObjectMeta.OwnerReferences = {{"extensions/v1beta1", "DaemonSet", "agent", ds.ObjectMeta.UID, true, true}};
  // The owner reference holds the daemon set's real UID, so the revision counts as its own and the
  // addition is ignored.
  f.controller_->AddHistory(Ref(owned));
  EXPECT_TRUE(f.Drain().empty());
  auto orphan = owned;
  orphan.ObjectMeta.Name = "agent-2";
  orphan.ObjectMeta.OwnerReferences.clear();
  f.controller_->AddHistory(Ref(orphan));
  EXPECT_EQ(f.Drain(), std::vector<std::string>{"ns/agent"});
  auto stranger = orphan;
  // No daemon set selects this label, so the orphan has nobody to wake.
  stranger.ObjectMeta.Labels = {{"app", "other"}};
  f.controller_->AddHistory(Ref(stranger));
  EXPECT_TRUE(f.Drain().empty());

  f.controller_->UpdateHistory(Ref(owned), Ref(owned));  // a resync
  EXPECT_TRUE(f.Drain().empty());
  auto renumbered = owned;
  // The pair above with equal resource versions is ignored, so a real change needs a new version
  // to be seen.
  renumbered.ObjectMeta.ResourceVersion = "2";
  renumbered.Revision = 2;
  f.controller_->UpdateHistory(Ref(owned), Ref(renumbered));
  EXPECT_EQ(f.Drain(), std::vector<std::string>{"ns/agent"});
  f.controller_->DeleteHistory(Ref(owned));
  EXPECT_EQ(f.Drain(), std::vector<std::string>{"ns/agent"});
}

// Follows one expected creation through the pod events, then the delayed requeue for a pod that
// must stay ready for 10 seconds, and last the messages for objects that two daemon sets select.
TEST(DaemonSetsController, PodEventsCountExpectationsAndQueueAfterMinReady) {
  Fixture f;
  auto ds = MakeDS();
  ds.Spec.MinReadySeconds = 10;
  f.PutDS(ds);
  ASSERT_TRUE(f.controller_->expectations().SetExpectations("ns/agent", 1, 0).ok());
  auto doomed = f.DaemonPod(ds, "doomed", "n1");
  doomed.ObjectMeta.DeletionTimestamp = metav1::Time::Unix(1, 0);
  // A pod first seen while being deleted does not lower the creation count, so the expectation of
  // 1 remains. The healthy pod added next brings it to 0.
  f.controller_->AddPod(Ref(doomed));  // never an observed creation
  EXPECT_FALSE(f.controller_->expectations().SatisfiedExpectations("ns/agent"));
  auto p = f.DaemonPod(ds, "p", "n1");
  f.controller_->AddPod(Ref(p));
  EXPECT_TRUE(f.controller_->expectations().SatisfiedExpectations("ns/agent"));
  // Discards the keys queued by the additions, so the next Drain shows what the update alone
  // queued.
  f.Drain();
  auto ready = p;
  ready.ObjectMeta.ResourceVersion = "2";
  // Becoming ready queues the daemon set twice: at once, and again after the minimum ready time,
  // when the pod can count as available.
  SetReady(&ready, 0);
  f.controller_->UpdatePod(Ref(p), Ref(ready));
  EXPECT_EQ(f.Drain(), std::vector<std::string>{"ns/agent"});
  f.clock_.Step(10s);
  EXPECT_EQ(f.controller_->queue()->Len(), 0);
  // The delay is longer than the 10 seconds of MinReadySeconds: nothing is queued at 10 seconds,
  // and the key is there at 11.
  f.clock_.Step(1s);
  auto key = f.controller_->queue()->Get();  // the delayed add, due now
  EXPECT_EQ(key, std::optional<std::string>("ns/agent"));

  // An orphan two daemon sets select: the user is told, labels as a map.
  f.PutDS(MakeDS("agent2"));
  v1::Pod shared;
  shared.ObjectMeta.Namespace = "ns";
  shared.ObjectMeta.Name = "shared";
  shared.ObjectMeta.Labels = {{"app", "agent"}, {"tier", "node"}};
  shared.ObjectMeta.ResourceVersion = "1";
  base::testing::LogCapture log;
  f.controller_->AddPod(Ref(shared));
  const std::string said = "user error! more than one daemon is selecting pods with labels: map[app:agent tier:node]";
  auto lines = log.Lines();
  // Only the end of the line is compared, which leaves room for anything the logger puts in front.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.ends_with(said); }));

  // An orphan revision two daemon sets select: its labels in the source form.
  apps::ControllerRevision rev;
  rev.ObjectMeta.Namespace = "ns";
  rev.ObjectMeta.Name = "rev";
  rev.ObjectMeta.Labels = shared.ObjectMeta.Labels;
  // Raised only now, because the message about pods appears without it while the one about
  // revisions needs the higher level.
  base::testing::ScopedVerbosity verbose(4);
  f.controller_->AddHistory(Ref(rev));
  EXPECT_TRUE(log.Has("User error! more than one DaemonSets is selecting ControllerRevision ns/rev with labels: "
                      R"(map[string]string{"app":"agent", "tier":"node"})"))
      << fmt::format("{}", fmt::join(log.Lines(), "\n"));
}

// The rolling update sorts the daemon pods of every node into those of the
// current template and the old ones, keeping each node's order.
TEST(DaemonSetsController, PodsSplitIntoUpdatedAndOld) {
  // A pod is current when either label fits. Generation 2 equals the daemon set's and hash "h"
  // equals the one passed in, so a-gen2 and b-hash are updated, though neither carries both
  // labels. Generation 1 and hash "x" match nothing and are old.
  extensions::DaemonSet ds;
  ds.Spec.TemplateGeneration = 2;
  auto pod = [](const char* name, std::map<std::string, std::string> labels) {
    auto p = std::make_shared<v1::Pod>();
    p->ObjectMeta.Name = name;
    p->ObjectMeta.Labels = std::move(labels);
    return PodRef(p);
  };
  NodePods node_pods{
      {"a", {pod("a-gen2", {{"pod-template-generation", "2"}}), pod("a-gen1", {{"pod-template-generation", "1"}})}},
      {"b", {pod("b-hash", {{"controller-revision-hash", "h"}}), pod("b-other", {{"controller-revision-hash", "x"}})}},
  };
  auto names = [](const std::vector<PodRef>& pods) {
    std::vector<std::string> out;
    for (const auto& p : pods) out.push_back(p->ObjectMeta.Name);
    return out;
  };
  auto [updated, old] = GetAllDaemonSetPods(ds, node_pods, "h");
  EXPECT_EQ(names(updated), (std::vector<std::string>{"a-gen2", "b-hash"}));
  EXPECT_EQ(names(old), (std::vector<std::string>{"a-gen1", "b-other"}));
}

}  // namespace
}  // namespace unicorv::pkg::controller::daemon
