/*
 * Drives the garbage collector through its graph builder, work queues and helper functions, and
 * checks the requests it would send. Most tests feed add, update and delete events to the
 * monitors' handlers, which queue them; ProcessGraphChanges then applies one event at a time to
 * the graph and fills the delete and orphan queues. Workers or direct calls act on those nodes,
 * and FakeOps answers reads from its own map while recording each call as text. The graph and the
 * FakeOps map are separate, so a test that needs an object in both must put it in both. The later
 * tests cover patches, graph values, metrics and monitors without the shared fixture.
 */
#include "pkg/controller/garbagecollector/garbagecollector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "base/metrics/metrics.h"
#include "base/strings/quote.h"
#include "base/testing/log_capture.h"
#include "pkg/api/install/install.h"
#include "pkg/api/register.h"
#include "machinery/api/errors/errors.h"
#include "machinery/api/meta/restmapper.h"

namespace unicorv::pkg::controller::garbagecollector {
namespace {

namespace apierrors = ::unicorv::machinery::api::errors;

// Builds an owner reference, and also the identity part of an ObjectReference for nodes. An empty
// name becomes "owner-" plus the UID, so Ref("gone-1") names owner-gone-1 in the expected calls. A
// block of nullopt leaves the flag absent, which the diff tests treat as different from false.
metav1::OwnerReference Ref(std::string uid, std::string name = "", std::optional<bool> block = std::nullopt,
                           std::string kind = "ReplicaSet", std::string api_version = "extensions/v1beta1") {
  metav1::OwnerReference r;
  r.APIVersion = std::move(api_version);
  r.Kind = std::move(kind);
  // The name is worked out before the UID is moved from on the next line; swapped, a default name
  // would be built from a moved-from string.
  r.Name = name.empty() ? "owner-" + uid : std::move(name);
  r.UID = std::move(uid);
  r.BlockOwnerDeletion = block;
  return r;
}

// The server's objects by kind, namespace and name, with every write kept.
class FakeOps final : public ObjectOps {
 public:
  // Stores an object as the server would hold it, without recording a call. Putting the same kind,
  // namespace and name again replaces the earlier object, even under another UID, and tests use
  // this to change a pod's owners between steps.
  void Put(std::string kind, std::string ns, std::string name, std::string uid,
           std::vector<metav1::OwnerReference> owners = {}, std::vector<std::string> finalizers = {},
           bool deleting = false) {
    Unstructured u;
    u.SetKind(kind);
    u.SetNamespace(ns);
    u.SetName(name);
    u.SetUID(uid);
    if (!owners.empty()) u.SetOwnerReferences(owners);
    if (!finalizers.empty()) u.SetFinalizers(finalizers);
    if (deleting) u.SetDeletionTimestamp(metav1::Time::Unix(100, 0));
    base::MutexLock l(mu);
    objects[kind + "/" + ns + "/" + name] = u;
  }
  std::vector<std::string> Calls() {
    base::MutexLock l(mu);
    return calls;
  }
  // Records the read before deciding the answer, so failed reads show up in Calls too. The kind
  // "Unmapped" yields a mapping error, an absent key yields NotFound, and everything else returns
  // a copy of the stored object.
  std::pair<Unstructured, Error> Get(const ObjectReference& id) override {
    base::MutexLock l(mu);
    calls.push_back("get " + id.ref.Name);
    if (id.ref.Kind == "Unmapped") return {{}, Error(std::make_shared<RestMappingError>(id.ref.Kind, "x/v1"))};
    auto it = objects.find(Key(id));
    if (it == objects.end()) return {{}, Error(apierrors::NewNotFound({"", "things"}, id.ref.Name))};
    return {it->second, {}};
  }
  // Records the name and propagation policy and reports success, but leaves the object in the map.
  // A later Get still finds it unless the test replaces it.
  Error Delete(const ObjectReference& id, const std::string& policy) override {
    base::MutexLock l(mu);
    calls.push_back("delete " + id.ref.Name + " " + policy);
    return {};
  }
  // Records the finalizers the caller wants to write, joined by commas; none left gives "[]". The
  // record is made before the conflict check, so conflicting tries are counted as well.
  Error Update(const ObjectReference& id, const Unstructured& obj) override {
    base::MutexLock l(mu);
    calls.push_back("update " + id.ref.Name + " [" +
                    fmt::format("{}", fmt::join(obj.GetFinalizers().value_or(std::vector<std::string>{}), ",")) +
                    "]");
    // A conflict uses up one of the planned failures and returns before the store, so the next Get
    // still sees the finalizer that the caller is trying to remove.
    if (update_conflicts > 0) {
      --update_conflicts;
      return Error(apierrors::NewConflict({"", "things"}, id.ref.Name, Error(base::Aborted("changed meanwhile"))));
    }
    objects[Key(id)] = obj;
    return {};
  }
  // Records the patch body for exact comparison but does not apply it. Names in missing_on_patch
  // get NotFound after the record, as if the object had vanished between the graph's view and the
  // write.
  Error Patch(const ObjectReference& id, const std::string& patch) override {
    base::MutexLock l(mu);
    calls.push_back("patch " + id.ref.Name + " " + patch);
    if (missing_on_patch.count(id.ref.Name)) return Error(apierrors::NewNotFound({"", "things"}, id.ref.Name));
    return {};
  }

  // Guards all the fields below. Tests that touch calls, missing_on_patch or update_conflicts
  // directly hold it in a small block of their own and release it before calling the collector,
  // because the methods above take it themselves.
  base::Mutex mu;
  std::map<std::string, Unstructured> objects GUARDED_BY(mu);
  std::vector<std::string> calls GUARDED_BY(mu);
  std::set<std::string> missing_on_patch GUARDED_BY(mu);
  int update_conflicts GUARDED_BY(mu) = 0;  // the next updates that conflict

 private:
  // The key leaves out the UID, so a lookup for one UID can return an object that carries another.
  // The case of an owner recreated under the same name depends on this.
  static std::string Key(const ObjectReference& id) { return id.ref.Kind + "/" + id.Namespace + "/" + id.ref.Name; }
};

const GroupVersionKind kPodKind{"", "v1", "Pod"};
// Group, version and kind match the defaults of Ref, so a ReplicaSet event and a reference made by
// Ref describe the same owner.
const GroupVersionKind kRSKind{"extensions", "v1beta1", "ReplicaSet"};

// Events are fed through the monitors' handlers and applied by hand.
class GCTest : public ::testing::Test {
 protected:
  // The order of these three members matters: gc is built from ops and the address of clock, so
  // both must be declared before it, and it is destroyed before them.
  std::shared_ptr<FakeOps> ops = std::make_shared<FakeOps>();
  base::clock::FakeClock clock;
  GarbageCollector gc{ops, {}, &clock};

  // Takes the same values as FakeOps::Put but returns an informer-style object for the graph's
  // handlers. It does not touch the server map.
  static cache::ObjectRef Obj(std::string kind, std::string ns, std::string name, std::string uid,
                              std::vector<metav1::OwnerReference> owners = {},
                              std::vector<std::string> finalizers = {}, bool deleting = false) {
    Unstructured u;
    u.SetKind(kind);
    u.SetNamespace(ns);
    u.SetName(name);
    u.SetUID(uid);
    if (!owners.empty()) u.SetOwnerReferences(owners);
    if (!finalizers.empty()) u.SetFinalizers(finalizers);
    if (deleting) u.SetDeletionTimestamp(metav1::Time::Unix(100, 0));
    return std::make_shared<const machinery::runtime::Object>(machinery::runtime::Object::From(u));
  }
  // Add, Update and Delete go through the handlers of the given kind, which queue an event; the
  // graph changes once Apply processes it.
  void Add(const GroupVersionKind& gvk, const cache::ObjectRef& o) { gc.builder().Handlers(gvk)->OnAdd(o); }
  void Update(const GroupVersionKind& gvk, const cache::ObjectRef& o, const cache::ObjectRef& n) {
    gc.builder().Handlers(gvk)->OnUpdate(o, n);
  }
  void Delete(const GroupVersionKind& gvk, const cache::ObjectRef& o) { gc.builder().Handlers(gvk)->OnDelete(o); }
  // Empties a queue and returns its keys sorted, so expected lists can be written in alphabetical
  // order whatever order the keys were queued in. Each key is marked done as it is taken, since
  // several tests expect the same key to be queued again later. Tests also call it just to discard
  // what their set-up queued.
  static std::vector<std::string> Drain(Queue& q) {
    std::vector<std::string> out;
    while (q.Len() > 0) {
      auto k = q.Get();
      out.push_back(*k);
      q.Done(*k);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // Processes exactly n events, so n has to match the number fed since the last call. A failed
  // assertion here leaves Apply but not the calling test.
  void Apply(int n) {
    for (int i = 0; i < n; ++i) ASSERT_TRUE(gc.builder().ProcessGraphChanges());
  }
};

// A shared informer keeps the handlers of a collector whose construction
// failed or that was torn down; what it delivers then is dropped.
TEST(GraphBuilderHandlers, OutliveTheirBuilder) {
  // Declared outside the block so that the handlers are still held after the collector and its
  // builder are destroyed.
  std::shared_ptr<cache::ResourceEventHandlerFuncs> handlers;
  {
    GarbageCollector gc{std::make_shared<FakeOps>(), {}};
    handlers = gc.builder().Handlers(kPodKind);
  }
  Unstructured u;
  u.SetKind("Pod");
  u.SetNamespace("ns");
  u.SetName("p");
  u.SetUID("u-p");
  auto obj = std::make_shared<const machinery::runtime::Object>(machinery::runtime::Object::From(u));
  // There are no expectations after these calls: the test passes when all three return without
  // reaching into the destroyed builder.
  handlers->OnAdd(obj);
  handlers->OnUpdate(obj, obj);
  handlers->OnDelete(obj);
}

// The pod's reference names an owner the graph has not seen, so one event creates two nodes. The
// owner takes its name and UID from the reference and its namespace, "team", from the pod, and is
// queued so that a worker can check whether it exists. When the real ReplicaSet event arrives, the
// same node must be updated in place, or the pod would be lost as its dependent.
TEST_F(GCTest, UnseenOwnerBecomesAVirtualNodeThatKeepsItsIdentity) {
  Add(kPodKind, Obj("Pod", "team", "p", "pod-1", {Ref("rs-1", "web")}));
  Apply(1);
  auto owner = gc.builder().uid_to_node().Read("rs-1");
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->identity().String(), "[extensions/v1beta1/ReplicaSet, namespace: team, name: web, uid: rs-1]");
  EXPECT_EQ(owner->DependentsLength(), 1u);
  EXPECT_EQ(Drain(*gc.attempt_to_delete()), std::vector<std::string>{"rs-1"});

  Add(kRSKind, Obj("ReplicaSet", "team", "web", "rs-1", {Ref("d-1", "dep", true, "Deployment")}));
  Apply(1);
  auto same = gc.builder().uid_to_node().Read("rs-1");
  // Compares pointers: the add event must fill in the owners of the existing node, not put a new
  // node in its place.
  EXPECT_EQ(same, owner);
  EXPECT_EQ(same->Owners().size(), 1u);
  EXPECT_EQ(same->identity().ref.Name, "web");
}

// An owner in foreground deletion may be waiting for a blocking dependent, so it has to be looked
// at again once a blocking reference stops blocking or goes away. Becoming blocking, or changing
// something else, gives no reason to queue it.
TEST_F(GCTest, ReferenceChangesQueueOwnersThatStopBeingBlocked) {
  struct Case {
    std::string name;
    std::optional<bool> from;
    std::optional<std::optional<bool>> to;  // nullopt: the reference is removed
    bool queued;
  };
  // The two empty values of "to" differ. std::optional<bool>() fills the outer optional with an
  // absent flag, so the reference stays; std::nullopt leaves the outer one empty, so the reference
  // is removed and the owner ends with 0 dependents instead of 1.
  for (const Case& c : std::vector<Case>{{"true to false", true, std::optional<bool>(false), true},
                                         {"true to absent flag", true, std::optional<bool>(), true},
                                         {"false to true", false, std::optional<bool>(true), false},
                                         {"blocking reference removed", true, std::nullopt, true},
                                         {"non-blocking reference removed", false, std::nullopt, false},
                                         {"unchanged (labels only)", true, std::optional<bool>(true), false}}) {
    SCOPED_TRACE(c.name);
    GarbageCollector fresh(ops, {}, &clock);
    fresh.builder().Handlers(kRSKind)->OnAdd(Obj("ReplicaSet", "team", "web", "rs-1"));
    auto before = Obj("Pod", "team", "p", "pod-1", {Ref("rs-1", "web", c.from)});
    auto pods = fresh.builder().Handlers(kPodKind);
    pods->OnAdd(before);
    ASSERT_TRUE(fresh.builder().ProcessGraphChanges());
    ASSERT_TRUE(fresh.builder().ProcessGraphChanges());
    // Drops whatever the two add events queued, so that the check below sees the effect of the
    // update alone.
    Drain(*fresh.attempt_to_delete());
    std::vector<metav1::OwnerReference> refs;
    if (c.to) refs.push_back(Ref("rs-1", "web", *c.to));
    pods->OnUpdate(before, Obj("Pod", "team", "p", "pod-1", refs));
    ASSERT_TRUE(fresh.builder().ProcessGraphChanges());
    EXPECT_EQ(Drain(*fresh.attempt_to_delete()), c.queued ? std::vector<std::string>{"rs-1"} : std::vector<std::string>{});
    EXPECT_EQ(fresh.builder().uid_to_node().Read("rs-1")->DependentsLength(), c.to ? 1u : 0u);
  }
}

// When an owner disappears, its node leaves the graph, its UID goes into the absent-owner cache,
// and its dependents are queued to be judged again. The cache lets workers decide about those
// dependents without asking the server for the same missing owner each time.
TEST_F(GCTest, DeletedOwnerIsRememberedAbsentAndItsDependentsQueued) {
  auto rs = Obj("ReplicaSet", "team", "web", "rs-1");
  Add(kRSKind, rs);
  Add(kPodKind, Obj("Pod", "team", "a", "pod-a", {Ref("rs-1", "web")}));
  Add(kPodKind, Obj("Pod", "team", "b", "pod-b", {Ref("rs-1", "web")}));
  // An object without dependents is the counterpart: no one will ask about its UID as an owner, so
  // its deletion must not take up room in the cache.
  auto lonely = Obj("ConfigMap", "team", "c", "cm-1");
  Add({"", "v1", "ConfigMap"}, lonely);
  Apply(4);
  Drain(*gc.attempt_to_delete());
  Delete(kRSKind, rs);
  Delete({"", "v1", "ConfigMap"}, lonely);
  Apply(2);
  EXPECT_FALSE(gc.builder().uid_to_node().Read("rs-1"));
  EXPECT_TRUE(gc.absent_owner_cache().Has("rs-1"));
  EXPECT_FALSE(gc.absent_owner_cache().Has("cm-1"));
  EXPECT_EQ(Drain(*gc.attempt_to_delete()), (std::vector<std::string>{"pod-a", "pod-b"}));
}

// An update that turns a live object into one being deleted starts work chosen by its finalizers.
// With foregroundDeletion, the owner and its dependent pod-1 both go to the delete queue; with
// orphan, the owner goes to the orphan queue and the pod is left alone. With both finalizers, the
// orphan path is taken and the node is not marked as deleting its dependents.
TEST_F(GCTest, DeletionStartQueuesForOrphanOrForegroundDeletion) {
  struct Case {
    std::string name;
    std::vector<std::string> finalizers;
    std::vector<std::string> to_delete, to_orphan;
    bool deleting_dependents;
  };
  for (const Case& c : std::vector<Case>{
           {"foreground", {"foregroundDeletion"}, {"pod-1", "rs-1"}, {}, true},
           {"orphan", {"orphan"}, {}, {"rs-1"}, false},
           {"both: orphan wins", {"orphan", "foregroundDeletion"}, {}, {"rs-1"}, false},
       }) {
    SCOPED_TRACE(c.name);
    GarbageCollector fresh(ops, {}, &clock);
    auto handlers_rs = fresh.builder().Handlers(kRSKind);
    auto live = Obj("ReplicaSet", "team", "web", "rs-1");
    handlers_rs->OnAdd(live);
    fresh.builder().Handlers(kPodKind)->OnAdd(Obj("Pod", "team", "p", "pod-1", {Ref("rs-1", "web", true)}));
    // The old object is live and the new one carries a deletion timestamp; this transition is what
    // the builder reacts to. It is the third event, after the two adds, so the pod is already
    // known as a dependent when it is applied.
    handlers_rs->OnUpdate(live, Obj("ReplicaSet", "team", "web", "rs-1", {}, c.finalizers, true));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(fresh.builder().ProcessGraphChanges());
    EXPECT_EQ(Drain(*fresh.attempt_to_delete()), c.to_delete);
    EXPECT_EQ(Drain(*fresh.attempt_to_orphan()), c.to_orphan);
    auto n = fresh.builder().uid_to_node().Read("rs-1");
    EXPECT_TRUE(n->IsBeingDeleted());
    EXPECT_EQ(n->IsDeletingDependents(), c.deleting_dependents);
  }
  // First seen already in foreground deletion.
  Add(kRSKind, Obj("ReplicaSet", "team", "late", "rs-2", {}, {"foregroundDeletion"}, true));
  Apply(1);
  EXPECT_TRUE(gc.builder().uid_to_node().Read("rs-2")->IsDeletingDependents());
  EXPECT_EQ(Drain(*gc.attempt_to_delete()), std::vector<std::string>{"rs-2"});
}

// An update whose old object has no metadata is reported and still applied,
// but it starts no orphaning or foreground deletion.
TEST_F(GCTest, UnreadableOldObjectStartsNoDeletion) {
  Add(kRSKind, Obj("ReplicaSet", "team", "web", "rs-1"));
  Apply(1);
  base::testing::LogCapture logs;
  // The default-built object stands for an unreadable old state. With a readable live one, the
  // same new object would have queued rs-1 for orphaning, as in the "orphan" case of the test
  // before.
  Update(kRSKind, std::make_shared<const machinery::runtime::Object>(),
         Obj("ReplicaSet", "team", "web", "rs-1", {Ref("up-1")}, {"orphan"}, true));
  Apply(1);
  const auto lines = logs.Lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return l.find("cannot access oldObj: <nil>") != std::string::npos;
  }));
  EXPECT_EQ(gc.attempt_to_orphan()->Len(), 0);
  auto n = gc.builder().uid_to_node().Read("rs-1");
  EXPECT_TRUE(n->IsBeingDeleted());
  ASSERT_EQ(n->Owners().size(), 1u);  // the new references are taken all the same
  EXPECT_EQ(Drain(*gc.attempt_to_delete()), std::vector<std::string>{"up-1"});  // the virtual owner's check
}

// Each case puts the pod on the server, calls AttemptToDeleteItem on a hand-made node, and
// compares the calls that follow. With a live owner the pod stays, and at most its dangling or
// waiting references are patched away. With none left it is deleted, and its own finalizers pick
// the policy: orphan gives Orphan, foregroundDeletion gives Foreground, neither gives Background.
TEST_F(GCTest, AttemptToDeleteDecidesFromTheOwnersState) {
  struct Case {
    std::string name;
    std::vector<metav1::OwnerReference> refs;
    std::vector<std::string> dependent_finalizers;
    std::vector<std::string> expected;  // calls after the item's own read
  };
  // Owners on the server: live-1 alive, wait-1 in foreground deletion,
  // renamed exists under another UID; gone-* do not exist.
  ops->Put("ReplicaSet", "team", "owner-live-1", "live-1");
  ops->Put("ReplicaSet", "team", "owner-wait-1", "wait-1", {}, {"foregroundDeletion"}, true);
  ops->Put("ReplicaSet", "team", "owner-renamed", "other-uid");
  // One collector serves all the cases, and it remembers owners it found missing. Each missing
  // owner therefore has a UID of its own (gone-1 to gone-4, renamed-uid); a reused one would be
  // answered from the cache and its expected "get" would not appear.
  for (const Case& c : std::vector<Case>{
           {"only owner gone: background", {Ref("gone-1")}, {}, {"get owner-gone-1", "delete p Background"}},
           {"only owner gone, orphan finalizer", {Ref("gone-2")}, {"orphan"}, {"get owner-gone-2", "delete p Orphan"}},
           {"only owner gone, foreground finalizer",
            {Ref("gone-3")},
            {"foregroundDeletion"},
            {"get owner-gone-3", "delete p Foreground"}},
           {"owner recreated under another UID",
            {Ref("renamed-uid", "owner-renamed")},
            {},
            {"get owner-renamed", "delete p Background"}},
           {"one live, one gone: the gone reference is dropped",
            {Ref("live-1"), Ref("gone-4")},
            {},
            {"get owner-live-1", "get owner-gone-4",
             R"(patch p {"metadata":{"ownerReferences":[{"$patch":"delete","uid":"gone-4"}],"uid":"pod-1"}})"}},
           {"owners all alive: no patch", {Ref("live-1")}, {}, {"get owner-live-1"}},
           {"one live, one waiting: the waiting reference is dropped",
            {Ref("live-1"), Ref("wait-1")},
            {},
            {"get owner-live-1", "get owner-wait-1",
             R"(patch p {"metadata":{"ownerReferences":[{"$patch":"delete","uid":"wait-1"}],"uid":"pod-1"}})"}},
           {"waiting owner, no dependents: deleted by its finalizers", {Ref("wait-1")}, {}, {"get owner-wait-1",
                                                                                           "delete p Background"}},
       }) {
    SCOPED_TRACE(c.name);
    {
      base::MutexLock l(ops->mu);
      ops->calls.clear();
    }
    // Replaces the pod left by the previous case, since Delete and Patch in FakeOps do not change
    // the map.
    ops->Put("Pod", "team", "p", "pod-1", c.refs, c.dependent_finalizers);
    auto item = std::make_shared<Node>(ObjectReference{Ref("pod-1", "p", std::nullopt, "Pod", "v1"), "team"});
    item->SetOwners(c.refs);
    base::testing::LogCapture logs;
    base::testing::ScopedVerbosity v(5);
    // Error tests true when it holds a failure, so ASSERT_FALSE demands success. The log capture
    // and the raised verbosity must be in place before this call, because the message checked
    // below is written during it.
    ASSERT_FALSE(gc.AttemptToDeleteItem(item));
    // The two cases with two references are the ones that patch. The expected log text is chosen
    // by looking for "gone" and "waiting" in the case name, so renaming a case can change what is
    // expected here.
    if (c.refs.size() == 2) {
      // The references dropped, in the source form of their list.
      EXPECT_TRUE(logs.Has("remove dangling references " +
                           std::string(c.name.find("gone") != std::string::npos
                                           ? "[]OwnerReference{OwnerReference{APIVersion:\"extensions/v1beta1\", "
                                             "Kind:\"ReplicaSet\", Name:\"owner-gone-4\", UID:\"gone-4\", "
                                             "Controller:(*bool)(nil), BlockOwnerDeletion:(*bool)(nil)}}"
                                           : "[]OwnerReference{}") +
                           " and waiting references " +
                           (c.name.find("waiting") != std::string::npos
                                ? "[]OwnerReference{OwnerReference{APIVersion:\"extensions/v1beta1\", "
                                  "Kind:\"ReplicaSet\", Name:\"owner-wait-1\", UID:\"wait-1\", "
                                  "Controller:(*bool)(nil), BlockOwnerDeletion:(*bool)(nil)}}"
                                : "[]OwnerReference{}") +
                           " for object [v1/Pod, namespace: team, name: p, uid: pod-1]"));
    }
    auto calls = ops->Calls();
    ASSERT_FALSE(calls.empty());
    // The item's own read comes first in each case and is checked apart, which keeps it out of the
    // expected lists.
    EXPECT_EQ(calls.front(), "get p");
    EXPECT_EQ(std::vector<std::string>(calls.begin() + 1, calls.end()), c.expected);
  }
  // A second dependent of a vanished owner is decided from the cache.
  {
    base::MutexLock l(ops->mu);
    ops->calls.clear();
  }
  // gone-1 was found missing in the first case above, so its UID is already cached and no "get
  // owner-gone-1" is expected. The node made below is given no owners, which shows that the
  // decision uses the references read from the server.
  ops->Put("Pod", "team", "q", "pod-2", {Ref("gone-1")});
  auto second = std::make_shared<Node>(ObjectReference{Ref("pod-2", "q", std::nullopt, "Pod", "v1"), "team"});
  ASSERT_FALSE(gc.AttemptToDeleteItem(second));
  EXPECT_EQ(ops->Calls(), (std::vector<std::string>{"get q", "delete q Background"}));
}

TEST_F(GCTest, ItemsThatNeedNoRequestOrAreGone) {
  auto deleting = std::make_shared<Node>(ObjectReference{Ref("pod-1", "p", std::nullopt, "Pod", "v1"), "team"});
  // A node already being deleted, and not waiting for dependents, needs nothing more from the
  // collector; it returns before even the first read.
  deleting->MarkBeingDeleted();
  ASSERT_FALSE(gc.AttemptToDeleteItem(deleting));
  EXPECT_TRUE(ops->Calls().empty());

  // A virtual owner that never existed: one read, then removed from the graph.
  Add(kPodKind, Obj("Pod", "team", "p", "pod-1", {Ref("ghost", "ghost-rs")}));
  Apply(1);
  // Takes "ghost" out of the queue, where the pod's event put it, so that the drain further down
  // shows pod-1 alone.
  Drain(*gc.attempt_to_delete());
  auto ghost = gc.builder().uid_to_node().Read("ghost");
  // The missing owner is not removed here at once: the call queues a delete event, and the graph
  // changes when that event is applied. From then on it behaves like a real deletion, with the
  // dependent queued and the UID cached.
  ASSERT_FALSE(gc.AttemptToDeleteItem(ghost));
  EXPECT_EQ(ops->Calls(), std::vector<std::string>{"get ghost-rs"});
  Apply(1);  // the virtual delete event
  EXPECT_FALSE(gc.builder().uid_to_node().Read("ghost"));
  EXPECT_EQ(Drain(*gc.attempt_to_delete()), std::vector<std::string>{"pod-1"});
  EXPECT_TRUE(gc.absent_owner_cache().Has("ghost"));
}

TEST_F(GCTest, WorkersForgetSuccessRetryErrorsAndDropUnmappedKinds) {
  // The owner has a kind for which FakeOps returns a mapping error. The graph still makes a
  // virtual node for it and queues u-1, which the first worker call picks up.
  Add(kPodKind, Obj("Pod", "team", "p", "pod-1", {Ref("u-1", "odd", std::nullopt, "Unmapped", "x/v1")}));
  Apply(1);
  // The virtual owner of an unmapped kind: dropped, not retried.
  ASSERT_TRUE(gc.ProcessAttemptToDelete());
  EXPECT_EQ(gc.attempt_to_delete()->Len(), 0);
  EXPECT_EQ(gc.attempt_to_delete()->NumRequeues("u-1"), 0);

  // A failure is retried with back-off; the later success forgets it.
  ops->Put("Pod", "team", "p", "pod-1", {Ref("u-1", "odd", std::nullopt, "Unmapped", "x/v1")});
  // This time the pod's own read succeeds and the error comes from looking up its owner. A worker
  // that retried it would leave a requeue count of 1.
  gc.attempt_to_delete()->Add("pod-1");
  ASSERT_TRUE(gc.ProcessAttemptToDelete());  // classifying the unmapped owner fails: dropped as well
  EXPECT_EQ(gc.attempt_to_delete()->NumRequeues("pod-1"), 0);

  // Swaps the owner on the server for one that is alive, so the next attempt can succeed. The
  // graph still holds the old reference, but the decision rests on the server's copy.
  ops->Put("Pod", "team", "p", "pod-1", {Ref("live-9")});
  ops->Put("ReplicaSet", "team", "owner-live-9", "live-9");
  gc.attempt_to_delete()->AddRateLimited("pod-1");  // as after an earlier failure
  EXPECT_EQ(gc.attempt_to_delete()->NumRequeues("pod-1"), 1);
  // The key was added with a delay measured on the fake clock. Without this step it would not be
  // ready for the worker below.
  clock.Step(std::chrono::milliseconds(10));
  ASSERT_TRUE(gc.ProcessAttemptToDelete());
  EXPECT_EQ(gc.attempt_to_delete()->NumRequeues("pod-1"), 0);
}

// While a dependent with a blocking reference remains, the owner keeps its finalizer and its
// dependents are queued instead. When the pod's deletion is applied, the owner is queued again,
// and the second attempt removes foregroundDeletion and nothing else, so "other" is left.
TEST_F(GCTest, ForegroundOwnerWaitsForBlockingDependentsThenLosesItsFinalizer) {
  ops->Put("ReplicaSet", "team", "web", "rs-1", {}, {"foregroundDeletion", "other"}, true);
  auto rs = Obj("ReplicaSet", "team", "web", "rs-1");
  Add(kRSKind, rs);
  auto pod = Obj("Pod", "team", "p", "pod-1", {Ref("rs-1", "web", true)});
  Add(kPodKind, pod);
  // Feeds the start of the deletion to the graph, which is what marks the node as deleting its
  // dependents. The server's copy was already in that state from the start.
  Update(kRSKind, rs, Obj("ReplicaSet", "team", "web", "rs-1", {}, {"foregroundDeletion", "other"}, true));
  Apply(3);
  Drain(*gc.attempt_to_delete());
  auto owner = gc.builder().uid_to_node().Read("rs-1");
  ASSERT_FALSE(gc.AttemptToDeleteItem(owner));
  EXPECT_EQ(Drain(*gc.attempt_to_delete()), std::vector<std::string>{"pod-1"});
  // The single read shows that no write was sent while the pod was still blocking.
  EXPECT_EQ(ops->Calls(), std::vector<std::string>{"get web"});

  Delete(kPodKind, pod);
  Apply(1);
  EXPECT_EQ(Drain(*gc.attempt_to_delete()), std::vector<std::string>{"rs-1"});  // re-examined
  ASSERT_FALSE(gc.AttemptToDeleteItem(owner));
  auto calls = ops->Calls();
  EXPECT_EQ(calls.back(), "update web [other]");
}

TEST_F(GCTest, OrphaningStripsTheOwnerFromEveryDependentThenTheFinalizer) {
  ops->Put("ReplicaSet", "team", "web", "rs-1", {}, {"orphan"}, true);
  auto rs = Obj("ReplicaSet", "team", "web", "rs-1");
  Add(kRSKind, rs);
  Add(kPodKind, Obj("Pod", "team", "a", "pod-a", {Ref("rs-1", "web")}));
  Add(kPodKind, Obj("Pod", "team", "b", "pod-b", {Ref("rs-1", "web")}));
  Update(kRSKind, rs, Obj("ReplicaSet", "team", "web", "rs-1", {}, {"orphan"}, true));
  Apply(4);
  {
    // With "b" answering NotFound, orphaning must treat that dependent as done. Were it an error,
    // the finalizer would stay and "update web []" would be missing below.
    base::MutexLock l(ops->mu);
    ops->missing_on_patch.insert("b");  // deleted meanwhile
  }
  ASSERT_TRUE(gc.ProcessAttemptToOrphan());
  auto calls = ops->Calls();
  // Sorted because the check is about which calls were made; the order of the patches to the two
  // dependents is left open.
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{
                       "get web",
                       R"(patch a {"metadata":{"ownerReferences":[{"$patch":"delete","uid":"rs-1"}],"uid":"pod-a"}})",
                       R"(patch b {"metadata":{"ownerReferences":[{"$patch":"delete","uid":"rs-1"}],"uid":"pod-b"}})",
                       "update web []"}));
  EXPECT_EQ(gc.attempt_to_orphan()->NumRequeues("rs-1"), 0);
}

// Three outcomes, all without an error: the finalizer is there and is written away while "keep"
// stays; it is not there, so the read is enough; the owner itself is gone, so nothing is left to
// do.
TEST_F(GCTest, RemoveFinalizerWritesOnlyWhenTheTargetIsThere) {
  auto node = [](std::string name, std::string uid) {
    return std::make_shared<Node>(ObjectReference{Ref(uid, name), "team"});
  };
  ops->Put("ReplicaSet", "team", "a", "a-1", {}, {"orphan", "keep"});
  ops->Put("ReplicaSet", "team", "b", "b-1", {}, {"keep"});
  EXPECT_FALSE(gc.RemoveFinalizer(node("a", "a-1"), "orphan"));
  EXPECT_FALSE(gc.RemoveFinalizer(node("b", "b-1"), "orphan"));
  EXPECT_FALSE(gc.RemoveFinalizer(node("gone", "g-1"), "orphan"));
  EXPECT_EQ(ops->Calls(), (std::vector<std::string>{"get a", "update a [keep]", "get b", "get gone"}));
}

// A clock whose sleeps pass at once, each one kept.
class PassingClock final : public base::clock::FakeClock {
 public:
  // Records the requested pause and moves the fake time on by the same amount, so retries run
  // without real waiting. The stop token is ignored.
  bool Sleep(base::clock::Duration d, std::stop_token = {}) override {
    slept.push_back(d);
    Step(d);
    return true;
  }
  std::vector<base::clock::Duration> slept;
};

// A conflicting write is read and tried again, four tries in all, 10, 50
// and 250 ms apart (each up to a tenth longer); when every one conflicts
// the owner is left for later.
TEST(GCRemoveFinalizer, RetriesConflictsFourTimes) {
  struct Case {
    int conflicts;
    int tries;
    bool fails;
  };
  // With 2 conflicts the third try succeeds, giving three read-and-write pairs and two pauses.
  // With 4 every try conflicts and an error is returned; 9 gives the same four tries, which shows
  // that the limit is the collector's own and not the number of planned conflicts.
  for (const Case& c : {Case{0, 1, false}, Case{2, 3, false}, Case{4, 4, true}, Case{9, 4, true}}) {
    auto ops = std::make_shared<FakeOps>();
    PassingClock clock;
    GarbageCollector gc{ops, {}, &clock};
    ops->Put("ReplicaSet", "team", "a", "a-1", {}, {"orphan", "keep"});
    {
      base::MutexLock l(ops->mu);
      ops->update_conflicts = c.conflicts;
    }
    auto owner = std::make_shared<Node>(ObjectReference{Ref("a-1", "a"), "team"});
    Error err = gc.RemoveFinalizer(owner, "orphan");
    std::vector<std::string> want;
    for (int i = 0; i < c.tries; ++i) {
      // Each try reads again before writing, because a conflict means that the copy in hand is out
      // of date.
      want.push_back("get a");
      want.push_back("update a [keep]");
    }
    EXPECT_EQ(ops->Calls(), want) << c.conflicts;
    // Pauses lie between tries, with none after the last, so four tries make three pauses.
    ASSERT_EQ(clock.slept.size(), static_cast<size_t>(c.tries - 1)) << c.conflicts;
    const std::chrono::milliseconds pauses[] = {std::chrono::milliseconds(10), std::chrono::milliseconds(50),
                                                std::chrono::milliseconds(250)};
    // The upper bounds come to 11, 55 and 275 ms; ranges are checked because the added part may
    // vary.
    for (size_t i = 0; i < clock.slept.size(); ++i) {
      EXPECT_GE(clock.slept[i], pauses[i]) << i;
      EXPECT_LE(clock.slept[i], pauses[i] * 11 / 10) << i;
    }
    if (c.fails) {
      EXPECT_EQ(err.Text(), "updateMaxRetries(4) has reached. The garbage collector will retry later for owner " +
                                owner->identity().String() + ".");
    } else {
      EXPECT_FALSE(err) << err.Text();
    }
  }
}

// The bodies are compared as whole strings, so field order, spacing and the handling of empty
// lists all count.
TEST(Patches, BodiesAreCompactAndExact) {
  EXPECT_EQ(DeleteOwnerRefPatch("d1", {"o1", "o2"}),
            R"({"metadata":{"ownerReferences":[{"$patch":"delete","uid":"o1"},{"$patch":"delete","uid":"o2"}],"uid":"d1"}})");
  EXPECT_EQ(DeleteOwnerRefPatch("d1", {}), R"({"metadata":{"ownerReferences":[],"uid":"d1"}})");
  Node n(ObjectReference{Ref("n1", "x"), "team"});
  // The second flag shows that the unblocking patch repeats the whole reference and changes
  // blockOwnerDeletion alone: controller stays true. The reference to o2 has no blocking flag, so
  // it is left out.
  auto blocking = Ref("o1", "web", true);
  blocking.Controller = true;
  n.SetOwners({blocking, Ref("o2", "other")});
  EXPECT_EQ(PatchToUnblockOwnerReferences(n),
            R"({"metadata":{"uid":"n1","creationTimestamp":null,"ownerReferences":[{"apiVersion":"extensions/v1beta1","kind":"ReplicaSet","name":"web","uid":"o1","controller":true,"blockOwnerDeletion":false}]}})");
  // A flag that is already false leaves nothing to unblock, and the ownerReferences field is
  // dropped altogether; DeleteOwnerRefPatch, by contrast, writes an empty array when it is given
  // no UIDs.
  n.SetOwners({Ref("o2", "other", false)});
  EXPECT_EQ(PatchToUnblockOwnerReferences(n), R"({"metadata":{"uid":"n1","creationTimestamp":null}})");
}

// Only references to this node with BlockOwnerDeletion true block it, each
// such reference once; the index keeps the newest node of a UID.
TEST(GraphValues, BlockingDependentsAndTheIndex) {
  auto owner = std::make_shared<Node>(ObjectReference{Ref("o-1"), "ns"});
  struct Case {
    const char* name;
    std::vector<metav1::OwnerReference> owners;
    int listed;  // times in BlockingDependents
  };
  const std::vector<Case> cases = {
      {"blocking", {Ref("o-1", "", true)}, 1},
      {"twice blocking", {Ref("o-1", "", true), Ref("o-1", "", true)}, 2},
      {"not blocking", {Ref("o-1", "", false)}, 0},
      {"no flag", {Ref("o-1")}, 0},
      {"blocks another owner", {Ref("o-2", "", true), Ref("o-1", "", false)}, 0},
  };
  // Maps each dependent back to its case. It stores addresses of elements of the vector, so the
  // vector must not change afterwards and the loops must take its elements by reference.
  std::map<const Node*, const Case*> of;
  for (const auto& c : cases) {
    auto d = std::make_shared<Node>(ObjectReference{Ref(std::string("d-") + c.name), "ns"});
    d->SetOwners(c.owners);
    owner->AddDependent(d);
    of[d.get()] = &c;
  }
  std::map<const Case*, int> listed;
  // Counts how often each dependent is returned; "twice blocking" comes up two times because the
  // list goes by reference and not by node. A case that is not listed gets 0 from the map's
  // operator[] in the next loop.
  for (const auto& d : owner->BlockingDependents()) ++listed[of.at(d.get())];
  for (const auto& c : cases) EXPECT_EQ(listed[&c], c.listed) << c.name;

  auto stranger = std::make_shared<Node>(ObjectReference{Ref("x-1"), "ns"});
  owner->DeleteDependent(stranger);  // not a dependent: nothing changes
  EXPECT_EQ(owner->DependentsLength(), cases.size());

  ConcurrentUIDToNode index;
  EXPECT_EQ(index.Read("o-1"), nullptr);
  index.Write(owner);
  auto newer = std::make_shared<Node>(ObjectReference{Ref("o-1"), "ns"});
  index.Write(newer);
  EXPECT_EQ(index.Read("o-1"), newer);
  index.Delete("o-1");
  EXPECT_EQ(index.Read("o-1"), nullptr);
}

// References are matched by UID, so reordering them is no difference. A pair with the same UID
// counts as changed if another field differs, and an absent flag is not the same as false.
TEST(GraphValues, ReferenceDiffsAreByUIDAndCompareEveryField) {
  auto uids = [](const std::vector<metav1::OwnerReference>& refs) {
    std::vector<std::string> out;
    for (const auto& r : refs) out.push_back(r.UID);
    std::ranges::sort(out);
    return out;
  };
  auto controller = Ref("c");
  controller.Controller = true;
  struct Case {
    const char* name;
    std::vector<metav1::OwnerReference> before, now;
    std::vector<std::string> added, removed, changed;
  };
  // In the last case UID "a" appears twice in the new list, named x and then y. The later one
  // stands for the UID, so x before is compared with y now and one change is reported.
  for (const Case& c : std::vector<Case>{
           {"same references", {Ref("a"), Ref("b")}, {Ref("b"), Ref("a")}, {}, {}, {}},
           {"one added, one removed", {Ref("a")}, {Ref("b")}, {"b"}, {"a"}, {}},
           {"blocking flag flipped", {Ref("a", "", true)}, {Ref("a", "", false)}, {}, {}, {"a"}},
           {"flag set where it was absent", {Ref("a")}, {Ref("a", "", false)}, {}, {}, {"a"}},
           {"controller flag set", {Ref("c")}, {controller}, {}, {}, {"c"}},
           {"renamed owner", {Ref("a", "x")}, {Ref("a", "y")}, {}, {}, {"a"}},
           {"a UID named twice: the later reference counts", {Ref("a", "x")}, {Ref("a", "x"), Ref("a", "y")}, {}, {},
            {"a"}},
       }) {
    SCOPED_TRACE(c.name);
    ReferenceDiffs d = ReferencesDiffs(c.before, c.now);
    EXPECT_EQ(uids(d.added), c.added);
    EXPECT_EQ(uids(d.removed), c.removed);
    std::vector<metav1::OwnerReference> changed;
    for (const auto& p : d.changed) {
      // Both halves of a changed pair must belong to the same owner; that is why taking the new
      // reference alone is enough for the comparison below.
      EXPECT_EQ(p.old_ref.UID, p.new_ref.UID);
      changed.push_back(p.new_ref);
    }
    EXPECT_EQ(uids(changed), c.changed);
    EXPECT_EQ(d.empty(), c.added.empty() && c.removed.empty() && c.changed.empty());
  }
}

TEST(GraphValues, TextsAndCacheEviction) {
  EXPECT_EQ(EventTypeString(7), "unknown(7)");
  EXPECT_EQ(EventTypeString(2), "delete");
  ObjectReference cluster{Ref("n-1", "node-a", std::nullopt, "Node", "v1"), ""};
  EXPECT_EQ(cluster.String(), "[v1/Node, namespace: , name: node-a, uid: n-1]");
  // "first" and u0 to u499 make 501 entries in a cache of 500, so the oldest, "first", is pushed
  // out.
  UIDCache cache(500);
  cache.Add("first");
  for (int i = 0; i < 500; ++i) cache.Add("u" + std::to_string(i));
  EXPECT_FALSE(cache.Has("first"));
  // More than a check: this lookup marks u0 as recently used. Without it, the next Add would evict
  // u0 and not u1.
  EXPECT_TRUE(cache.Has("u0"));
  cache.Add("new");  // u0 was just used: u1 goes
  EXPECT_TRUE(cache.Has("u0"));
  EXPECT_FALSE(cache.Has("u1"));
}

}  // namespace
}  // namespace unicorv::pkg::controller::garbagecollector

namespace unicorv::pkg::controller::garbagecollector {
namespace {

// Counts occurrences by searching again one character after each match, so overlapping matches
// count too.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Registering again must be harmless, because metrics live in one registry for the whole process.
// The text exposition prints one HELP line for each metric, so the tests count those lines; the
// space after the name keeps longer names that start the same way from matching.
TEST(Metrics, RegisteredOncePerProcessAndPerGroupVersion) {
  Register();
  Register();
  auto text = base::metrics::DefaultRegistry().TextExposition();
  EXPECT_EQ(Count(text, "# HELP garbage_collector_orphan_processing_latency_microseconds "), 1u);
  EXPECT_EQ(Count(text, "# HELP garbage_collector_event_processing_latency_microseconds "), 1u);

  // Two resources share one group and version, so they share one limiter metric.
  client::discovery::GVRSet resources{{"apps.example", "v1", "things"}, {"apps.example", "v1", "others"}};
  RegisteredRateLimiter limiters(resources);
  auto limiter = *client::util::flowcontrol::NewTokenBucketRateLimiter(5, 10);
  limiters.RegisterIfNotPresent("apps.example", "v1", limiter, "gc_test_prefix");
  limiters.RegisterIfNotPresent("apps.example", "v1", limiter, "gc_test_prefix");
  // This group is not among the resources given to the constructor, so the call registers nothing.
  limiters.RegisterIfNotPresent("elsewhere", "v1", limiter, "gc_test_prefix");
  // The exposition is a string made at the time of the call, so it has to be taken again after the
  // limiters are registered. In the metric name the dot of the group appears as a colon.
  text = base::metrics::DefaultRegistry().TextExposition();
  EXPECT_EQ(Count(text, "# HELP gc_test_prefix_apps:example_v1_rate_limiter_use "), 1u) << text;
  EXPECT_EQ(Count(text, "gc_test_prefix_elsewhere"), 0u);
}

}  // namespace
}  // namespace unicorv::pkg::controller::garbagecollector

namespace unicorv::pkg::controller::garbagecollector {
namespace {

TEST(Monitors, IgnoredAndUnmappedResourcesAreNotWatched) {
  // Fills the API registry first, so that the mapper taken from it below knows the kind behind
  // pods.
  api::install::InstallDefault();
  client::rest::Config c;
  c.Host = "http://127.0.0.1:1";
  c.QPS = -1;
  client::informers::SharedInformerFactory factory(*client::corvane::Clientset::NewForConfig(c),
                                                   std::chrono::seconds(0));
  // Ignored resources are given by group and resource without a version, so events is skipped in
  // whatever version discovery lists it.
  GarbageCollector gc(std::make_shared<FakeOps>(), {{"", "events"}});
  base::testing::LogCapture logs;
  base::testing::ScopedVerbosity v(5);
  client::discovery::GVRSet resources{{"", "v1", "pods"}, {"", "v1", "events"}, {"example.invalid", "v1", "widgets"}};
  // Neither the ignored nor the unmapped resource is an error: the call succeeds and sets up the
  // rest. The null pool does no harm here, because pods is served by the factory.
  ASSERT_FALSE(gc.builder().MonitorsForResources(resources, &factory, *api::Registry().RESTMapper(), nullptr));
  EXPECT_EQ(gc.builder().monitor_count(), 1u);  // pods only, through the factory's informer
  EXPECT_TRUE(logs.Has("ignore resource schema.GroupVersionResource{Group:\"\", Version:\"v1\", Resource:\"events\"}"));
  EXPECT_FALSE(gc.HasSynced());                 // its informer never started
}

// Resource and kind names come from discovery, which an aggregated server
// fills: the monitor lines quote them with escapes, so a name holding a quote
// cannot pass for another.
TEST(Monitors, SharedInformerLinesQuoteTheResourceWithEscapes) {
  const GroupVersionKind odd{"example.invalid", "v1", "Wid\"get"};
  machinery::api::meta::DefaultRESTMapper mapper({{"example.invalid", "v1"}}, nullptr);
  mapper.Add(odd, machinery::api::meta::NamespaceScope());
  // The resource name is guessed from the kind, so it contains the quote as well and both halves
  // of the log line have something to escape.
  const GroupVersionResource gvr = machinery::api::meta::UnsafeGuessKindToResource(odd).first;
  // Makes sure that the mapper knows the resource. An unmapped one would be skipped, as in the
  // test above, and the line looked for would not be written.
  ASSERT_TRUE(mapper.KindFor(gvr).ok());
  client::rest::Config c;
  c.Host = "http://127.0.0.1:1";
  c.QPS = -1;
  client::informers::SharedInformerFactory factory(*client::corvane::Clientset::NewForConfig(c),
                                                   std::chrono::seconds(0));
  GarbageCollector gc(std::make_shared<FakeOps>(), {});
  base::testing::LogCapture logs;
  base::testing::ScopedVerbosity v(4);
  // No shared informer serves it and there is no pool: the walk fails after
  // the line.
  EXPECT_TRUE(gc.builder().MonitorsForResources({gvr}, &factory, mapper, nullptr));
  // Only the start of the line is fixed, up to the colon before the cause. The kind has to appear
  // as Wid\"get, with a backslash before the quote.
  const std::string want = "unable to use a shared informer for resource " + base::strings::Quote(gvr.String()) +
                           ", kind \"example.invalid/v1, Kind=Wid\\\"get\": ";
  const auto lines = logs.Lines();
  EXPECT_TRUE(std::ranges::any_of(lines, [&](const std::string& l) { return l.starts_with(want); }))
      << ::testing::PrintToString(lines);
}

}  // namespace
}  // namespace unicorv::pkg::controller::garbagecollector
