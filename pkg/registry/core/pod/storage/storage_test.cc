// Pods over the real store: the strategy's create, update and status rules,
// graceful deletion, binding and eviction under a disruption budget.
#include "pkg/registry/core/pod/storage/storage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/clock/clock.h"
#include "base/mutex.h"
#include "base/waiting_executor.h"
#include "machinery/api/errors/errors.h"
#include "pkg/api/register.h"
#include "pkg/registry/core/pod/strategy.h"
#include "pkg/registry/registrytest/registrytest.h"
#include "server/authentication/user/user.h"
#include "server/endpoints/request/context.h"
#include "server/registry/generic/rest/streamer.h"
#include "server/registry/rest/update.h"

namespace unicorv::pkg::registry::core::pod::storage {
namespace {

namespace registrytest = ::unicorv::pkg::registry::registrytest;
namespace runtime = ::unicorv::machinery::runtime;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;
namespace apierrors = ::unicorv::machinery::api::errors;
using registrytest::Code;

// The update carries the whole pod, its resource version included. A test that keeps writing must
// therefore start from the pod the last write returned; an older copy ends in a 409.
std::shared_ptr<rest::UpdatedObjectInfo> Info(const api::Pod& pod) {
  return rest::DefaultUpdatedObjectInfo(runtime::MakeObject(pod), &api::Scheme());
}

// An in-memory budget client that counts its calls and can be told to fail or to run a hook. The
// interface's methods are const, hence the mutable fields; the mutex is needed because evictions
// run on other threads while the test reads the counters.
class FakeBudgets final : public DisruptionBudgetClient {
 public:
  std::pair<std::vector<policy::PodDisruptionBudget>, rest::Error> List(const rest::Context&,
                                                                        const std::string& ns) const override {
    base::MutexLock l(mu_);
    lists_++;
    std::vector<policy::PodDisruptionBudget> out;
    // Budgets of every namespace are returned, whatever `ns` says, so the eviction has to drop
    // foreign ones itself. In EvictionHonoursTheBudget the matching budget in "other" would
    // otherwise count as a second one and end in a 500.
    for (const auto& b : budgets_) out.push_back(b);
    return {out, {}};
  }
  rest::Error UpdateStatus(const rest::Context&, const policy::PodDisruptionBudget& budget) const override {
    std::function<void()> hook;
    {
      base::MutexLock l(mu_);
      // Counted before the conflict check, so refused writes count as well: three conflicts and
      // then a success make 4.
      writes_++;
      // A conflict returns before the stored budget is touched and before the hook is picked up,
      // so the allowed count stays as it was and a retry finds the same budget on its next list.
      if (conflicts_ > 0) {
        conflicts_--;
        return apierrors::ToError(apierrors::NewConflict({"policy", "poddisruptionbudgets"}, budget.ObjectMeta.Name,
                                                         base::FailedPrecondition("the object has been modified")));
      }
      for (auto& b : budgets_) {
        if (b.ObjectMeta.Name == budget.ObjectMeta.Name && b.ObjectMeta.Namespace == budget.ObjectMeta.Namespace) b = budget;
      }
      hook = after_update_;
    }
    // The hook is copied under the lock but run after it is released, so it may call back into
    // this fake, or delete and create pods, without holding up other callers.
    if (hook) hook();
    return {};
  }
  void Add(policy::PodDisruptionBudget b) {
    base::MutexLock l(mu_);
    budgets_.push_back(std::move(b));
  }
  // The index is the order of Add and is not checked. A copy is returned, so later writes do not
  // change what the test holds.
  policy::PodDisruptionBudget Get(size_t i) const {
    base::MutexLock l(mu_);
    return budgets_[i];
  }
  int lists() const {
    base::MutexLock l(mu_);
    return lists_;
  }
  int writes() const {
    base::MutexLock l(mu_);
    return writes_;
  }
  // The next n status writes fail as a changed budget's would.
  void Conflicts(int n) {
    // Sets the count and does not add to it: what an earlier call left over is dropped.
    base::MutexLock l(mu_);
    conflicts_ = n;
  }
  void AfterUpdate(std::function<void()> fn) {
    base::MutexLock l(mu_);
    after_update_ = std::move(fn);
  }

 private:
  mutable base::Mutex mu_;
  mutable std::vector<policy::PodDisruptionBudget> budgets_ GUARDED_BY(mu_);
  mutable int lists_ GUARDED_BY(mu_) = 0;
  mutable int writes_ GUARDED_BY(mu_) = 0;
  mutable int conflicts_ GUARDED_BY(mu_) = 0;
  std::function<void()> after_update_ GUARDED_BY(mu_);
};

// A budget whose status is current: both generations are 1. A test that raises only Generation
// makes the status look out of date, which refuses evictions. The selector is set even when the
// map is empty, so an empty selector can be told from an absent one.
policy::PodDisruptionBudget Budget(const std::string& ns, const std::string& name, int32_t allowed,
                                   std::map<std::string, std::string> selector) {
  policy::PodDisruptionBudget b;
  b.ObjectMeta.Namespace = ns;
  b.ObjectMeta.Name = name;
  b.ObjectMeta.Generation = 1;
  b.Status.ObservedGeneration = 1;
  b.Status.PodDisruptionsAllowed = allowed;
  metav1::LabelSelector sel;
  sel.MatchLabels = std::move(selector);
  b.Spec.Selector = sel;
  return b;
}

// Gives each test its own backing store, budgets and pod storage in namespace "ns". The helpers go
// through the same storage objects as the tests, and `budgets_` is shared with the eviction
// record, so a test can arrange a refusal first and inspect the written budget afterwards.
class PodStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hoard_.started().ok()) << hoard_.started().ToString();
    // No connection getter is given, so Log, Exec, Attach and PortForward are null in this
    // fixture. Tests that need them build a storage of their own.
    auto s = NewStorage(hoard_.options(true), {.budgets = budgets_});
    ASSERT_TRUE(s.ok()) << s.status().ToString();
    storage_ = *s;
  }

  // Returns the pod as stored, with the version an update has to send back. A failed create is
  // recorded, but the test goes on with an empty pod, because a fatal assertion cannot be used in
  // a function that returns a value.
  api::Pod MustCreate(api::Pod pod) {
    auto [out, err] = storage_.Pod->Create(ctx_, runtime::MakeObject(std::move(pod)), false);
    EXPECT_FALSE(err) << err.Text();
    return out ? *out->As<api::Pod>() : api::Pod{};
  }
  // The code is 0 when the pod was found, else the error's status, such as 404. Only a found pod
  // may be dereferenced, so a test that uses `first` directly relies on the pod being there.
  std::pair<std::optional<api::Pod>, int> Get(const std::string& name) {
    auto [out, err] = storage_.Pod->Get(ctx_, name, {});
    if (err) return {std::nullopt, Code(err)};
    return {*out->As<api::Pod>(), 0};
  }
  // The URL's name and the body's are separate parameters so that a test can make them differ. An
  // empty body name is accepted, and the URL's then decides.
  rest::ObjectResult Bind(const std::string& url_name, const std::string& body_name, const std::string& node,
                          std::map<std::string, std::string> annotations = {}, std::string kind = "") {
    api::Binding b;
    b.ObjectMeta.Name = body_name;
    b.ObjectMeta.Annotations = std::move(annotations);
    b.Target.Kind = std::move(kind);
    b.Target.Name = node;
    return storage_.Binding->Create(ctx_, url_name, runtime::MakeObject(b), false);
  }
  // This call returns only when the eviction is over, pauses included. Tests with conflicting
  // writes therefore run it on a second thread, with a context tied to a fake clock they can move.
  rest::ObjectResult Evict(const std::string& name, std::optional<metav1::DeleteOptions> options = std::nullopt,
                           const rest::Context* ctx = nullptr) {
    policy::Eviction e;
    e.ObjectMeta.Name = name;
    e.DeleteOptions = std::move(options);
    return storage_.Eviction->Create(ctx ? *ctx : ctx_, name, runtime::MakeObject(e), false);
  }
  void MustCreateLabelled(const std::string& name, const std::string& app) {
    api::Pod p = registrytest::ValidPod("ns", name);
    p.ObjectMeta.Labels = {{"app", app}};
    MustCreate(p);
  }

  // Members are destroyed in reverse order, so the storage goes before the backing store it was
  // built on.
  registrytest::Hoard hoard_;
  std::shared_ptr<FakeBudgets> budgets_ = std::make_shared<FakeBudgets>();
  PodStorage storage_;
  rest::Context ctx_ = registrytest::NamespaceContext("ns");
};

// A getter that hands back no pod: the error shows the empty pod reference.
TEST(GetPod, NoPodIsAnInternalErrorShowingTheEmptyReference) {
  // Claims success while handing back whatever `obj` holds, which lets the test reach the check on
  // the returned object and not the error path.
  struct Odd final : server::registry::rest::Getter {
    runtime::ObjectPtr obj;
    runtime::ObjectPtr New() const override { return runtime::MakeObject(api::Pod{}); }
    server::registry::rest::ObjectResult Get(const server::registry::rest::Context&, const std::string&,
                                             const metav1::GetOptions&) const override {
      return {obj, {}};
    }
  };
  // A null object and an object of another type must end the same way: no pod, and an error that
  // shows a nil pod, not the type that came back.
  for (runtime::ObjectPtr obj : {runtime::ObjectPtr(), runtime::MakeObject(api::Service{})}) {
    Odd g;
    g.obj = obj;
    auto [pod, err] = GetPod(g, {}, "web");
    EXPECT_EQ(pod, nullptr);
    EXPECT_EQ(err.Text(), "Unexpected object type: (*Pod)(nil)");
  }
}

TEST_F(PodStorageTest, CreateUpdateAndStatusKeepTheirHalves) {
  api::Pod pod = registrytest::ValidPod("ns", "web");
  pod.Status.Phase = "Running";
  pod.Status.PodIP = "10.2.0.4";
  pod.Status.Conditions = {{.Type = "Ready", .Status = "True"}};
  api::Pod stored = MustCreate(pod);
  // The whole status is compared, so this also shows that the address and the condition sent with
  // the create are gone, not just the phase.
  EXPECT_EQ(stored.Status, (api::PodStatus{.Phase = "Pending", .QOSClass = "BestEffort"}));

  // The main path cannot change the status.
  api::Pod changed = stored;
  changed.Spec.Containers[0].Image = "busybox:2";
  changed.Status.Phase = "Running";
  auto up = storage_.Pod->Update(ctx_, "web", *Info(changed));
  ASSERT_FALSE(up.err) << up.err.Text();
  api::Pod after = *up.object->As<api::Pod>();
  // The update is not refused for carrying a status: the image change lands and the phase is
  // quietly kept.
  EXPECT_EQ(after.Spec.Containers[0].Image, "busybox:2");
  EXPECT_EQ(after.Status.Phase, "Pending");

  // The status path changes status and labels but never the spec or owners.
  api::Pod status = after;
  // This copy of `after` carries the current version, so what is dropped below is dropped by the
  // status rules and not by a conflict.
  status.Status.Phase = "Running";
  status.ObjectMeta.Labels = {{"app", "web"}};
  status.Spec.NodeName = "elsewhere";
  status.Spec.Containers[0].Image = "other";
  status.ObjectMeta.OwnerReferences = {{.APIVersion = "v1", .Kind = "ReplicationController", .Name = "rc",
                                        .UID = "u"}};
  auto st = storage_.Status->Update(ctx_, "web", *Info(status));
  ASSERT_FALSE(st.err) << st.err.Text();
  const api::Pod& s = *st.object->As<api::Pod>();
  EXPECT_EQ(s.Status.Phase, "Running");
  EXPECT_EQ(s.ObjectMeta.Labels, status.ObjectMeta.Labels);
  EXPECT_EQ(s.Spec, after.Spec);
  EXPECT_TRUE(s.ObjectMeta.OwnerReferences.empty());

  // Both paths write one key: a write with a stale version conflicts.
  auto stale = storage_.Pod->Update(ctx_, "web", *Info(after));
  // `after` was read before the status write, so its version is one write behind although nothing
  // else wrote through the main path.
  EXPECT_EQ(Code(stale.err), 409) << stale.err.Text();
  auto missing = storage_.Status->Update(ctx_, "none", *Info(registrytest::ValidPod("ns", "none")));
  EXPECT_EQ(Code(missing.err), 404);
}

// Walks through what decides between removing a pod and only marking it: whether it has a node,
// whether it has finished, and whether the request came with options at all.
TEST_F(PodStorageTest, GracefulDeletionFollowsNodeAndPhase) {
  auto with_grace = [](int64_t s) {
    metav1::DeleteOptions o;
    o.GracePeriodSeconds = s;
    return o;
  };
  api::Pod unbound = registrytest::ValidPod("ns", "unbound");
  MustCreate(unbound);
  metav1::DeleteOptions thirty = with_grace(30);
  auto d = storage_.Pod->Delete(ctx_, "unbound", &thirty);
  ASSERT_FALSE(d.err) << d.err.Text();
  // The request asks for 30 seconds, but a pod on no node has nothing to wait for, so the period
  // becomes 0 and the pod is gone at once.
  EXPECT_TRUE(d.deleted_immediately);
  EXPECT_EQ(Get("unbound").second, 404);

  api::Pod bound = registrytest::ValidPod("ns", "bound");
  bound.Spec.NodeName = "n1";
  bound.Spec.TerminationGracePeriodSeconds = 30;
  MustCreate(bound);
  // Options without a period are not the same as no options: here the pod's own 30 seconds apply,
  // while the null pointer further down removes a similar pod at once.
  metav1::DeleteOptions none;
  d = storage_.Pod->Delete(ctx_, "bound", &none);
  ASSERT_FALSE(d.err) << d.err.Text();
  EXPECT_FALSE(d.deleted_immediately);
  auto [marked, code] = Get("bound");
  ASSERT_TRUE(marked) << code;
  // The first delete only writes the mark and the period; the pod stays readable, so a 404 here
  // would mean that the grace period was skipped.
  EXPECT_TRUE(marked->ObjectMeta.DeletionTimestamp.has_value());
  EXPECT_EQ(marked->ObjectMeta.DeletionGracePeriodSeconds, std::optional<int64_t>(30));

  // A finished pod goes at once whatever the request asks.
  api::Pod done = registrytest::ValidPod("ns", "done");
  done.Spec.NodeName = "n1";
  api::Pod created = MustCreate(done);
  // The phase has to go through the status store, since a create resets it to "Pending". Starting
  // from the created pod gives the write a current version.
  created.Status.Phase = "Succeeded";
  ASSERT_FALSE(storage_.Status->Update(ctx_, "done", *Info(created)).err);
  metav1::DeleteOptions sixty = with_grace(60);
  d = storage_.Pod->Delete(ctx_, "done", &sixty);
  ASSERT_FALSE(d.err) << d.err.Text();
  EXPECT_TRUE(d.deleted_immediately);

  // Without options nothing is graceful.
  api::Pod plain = registrytest::ValidPod("ns", "plain");
  plain.Spec.NodeName = "n1";
  plain.Spec.TerminationGracePeriodSeconds = 30;
  MustCreate(plain);
  d = storage_.Pod->Delete(ctx_, "plain", nullptr);
  ASSERT_FALSE(d.err) << d.err.Text();
  EXPECT_TRUE(d.deleted_immediately);
}

// A status writer (the node agent) can neither take a pod's deletion mark
// away nor put one on: the stored mark stays what a delete made it.
TEST_F(PodStorageTest, StatusWritesKeepTheDeletionMark) {
  api::Pod bound = registrytest::ValidPod("ns", "going");
  bound.Spec.NodeName = "n1";
  bound.Spec.TerminationGracePeriodSeconds = 30;
  MustCreate(bound);
  metav1::DeleteOptions none;
  ASSERT_FALSE(storage_.Pod->Delete(ctx_, "going", &none).err);
  // Safe to dereference only because the delete above left the pod stored with its 30 second
  // period.
  api::Pod marked = *Get("going").first;
  ASSERT_TRUE(marked.ObjectMeta.DeletionTimestamp.has_value());

  api::Pod cleared = marked;
  cleared.ObjectMeta.DeletionTimestamp.reset();
  cleared.Status.Phase = "Running";
  auto st = storage_.Status->Update(ctx_, "going", *Info(cleared));
  // The write that tries to clear the mark succeeds, and its phase is stored; only the mark is put
  // back from the stored pod.
  ASSERT_FALSE(st.err) << st.err.Text();
  auto [after, code] = Get("going");
  ASSERT_TRUE(after) << code;
  EXPECT_EQ(after->Status.Phase, "Running");
  EXPECT_EQ(after->ObjectMeta.DeletionTimestamp, marked.ObjectMeta.DeletionTimestamp);

  api::Pod staying = MustCreate(registrytest::ValidPod("ns", "staying"));
  // The opposite direction: a pod nobody deleted is sent with a mark borrowed from the other one,
  // and the mark must not be stored.
  staying.ObjectMeta.DeletionTimestamp = marked.ObjectMeta.DeletionTimestamp;
  st = storage_.Status->Update(ctx_, "staying", *Info(staying));
  ASSERT_FALSE(st.err) << st.err.Text();
  EXPECT_FALSE(Get("staying").first->ObjectMeta.DeletionTimestamp.has_value());
}

// The period a deletion waits: the request's, else the pod's own, else 0;
// always 0 for a pod on no node or one that has finished.
TEST(PodGracePeriod, RequestThenPodThenZero) {
  // `request` and `pod` are the two periods, either of which may be absent, and `want` is what the
  // options hold after the check. An absent period and a 0 differ: a request of 0 beats the pod's
  // 30, while an absent one falls back to it.
  struct Case {
    const char* name;
    std::optional<int64_t> request, pod;
    std::string node, phase;
    int64_t want;
  };
  for (const Case& c : {
           Case{"pod's own", std::nullopt, 30, "n1", "Running", 30},
           Case{"request wins", 5, 30, "n1", "Running", 5},
           Case{"request of 0", 0, 30, "n1", "Running", 0},
           Case{"neither", std::nullopt, std::nullopt, "n1", "Running", 0},
           Case{"unbound", 30, 30, "", "Pending", 0},
           Case{"succeeded", 60, 30, "n1", "Succeeded", 0},
           Case{"failed", 60, 30, "n1", "Failed", 0},
       }) {
    api::Pod pod = registrytest::ValidPod("ns", "p");
    pod.Spec.NodeName = c.node;
    pod.Spec.TerminationGracePeriodSeconds = c.pod;
    pod.Status.Phase = c.phase;
    runtime::Object obj = runtime::Object::From(pod);
    metav1::DeleteOptions opts;
    opts.GracePeriodSeconds = c.request;
    // The check answers true even when the period comes out as 0, and reports the period by
    // writing it into `opts`. A caller has to read the options afterwards; the return value alone
    // does not say whether the pod will wait.
    EXPECT_TRUE(Strategy()->CheckGracefulDelete({}, obj, &opts)) << c.name;
    EXPECT_EQ(opts.GracePeriodSeconds, std::optional<int64_t>(c.want)) << c.name;
  }
  api::Pod pod = registrytest::ValidPod("ns", "p");
  runtime::Object obj = runtime::Object::From(pod);
  // With null options there is nowhere to write a period, so the answer is false.
  EXPECT_FALSE(Strategy()->CheckGracefulDelete({}, obj, nullptr));
}

// Binds a pod once and checks what that leaves behind, then tries a second binding, a row of bad
// bodies, and a pod that is being deleted.
TEST_F(PodStorageTest, BindingAssignsOnceAndChecksItsBody) {
  MustCreate(registrytest::ValidPod("ns", "p"));
  auto [ok, err] = Bind("p", "", "n1", {{"scheduler.corvane.internal/by", "default"}});
  ASSERT_FALSE(err) << err.Text();
  // The answer is a success status, not the pod, so the effect has to be read back from the store.
  EXPECT_EQ(ok->As<metav1::Status>()->Status_, metav1::kStatusSuccess);
  auto [pod, code] = Get("p");
  ASSERT_TRUE(pod) << code;
  EXPECT_EQ(pod->Spec.NodeName, "n1");
  EXPECT_EQ(pod->ObjectMeta.Annotations.at("scheduler.corvane.internal/by"), "default");
  // Binding also records the scheduling as a condition; a new pod has none, so exactly one is
  // expected.
  ASSERT_EQ(pod->Status.Conditions.size(), 1u);
  EXPECT_EQ(pod->Status.Conditions[0].Type, "PodScheduled");
  EXPECT_EQ(pod->Status.Conditions[0].Status, "True");

  // Even the node the pod already has is refused: a binding is not idempotent, and a caller that
  // repeats one after a lost answer gets a 409.
  auto [again, again_err] = Bind("p", "p", "n1");
  EXPECT_EQ(Code(again_err), 409);
  EXPECT_EQ(again_err.Text(),
            "Operation cannot be fulfilled on pods/binding \"p\": pod p is already assigned to node \"n1\"");

  struct Case {
    std::string name, url, body, node, kind;
    std::map<std::string, std::string> annotations;
    int code;
  };
  // The bad bodies share the pod "q". It must still have no node after the loop, which shows that
  // none of them was stored before its check failed.
  MustCreate(registrytest::ValidPod("ns", "q"));
  for (const Case& c : {
           Case{"other body name", "q", "p", "n1", "", {}, 400},
           Case{"target kind", "q", "", "n1", "Pod", {}, 422},
           Case{"no target name", "q", "", "", "", {}, 422},
           Case{"bad annotation key", "q", "", "n1", "", {{"not a key", "v"}}, 422},
           Case{"missing pod", "nope", "", "n1", "", {}, 404},
       }) {
    auto [out, e] = Bind(c.url, c.body, c.node, c.annotations, c.kind);
    EXPECT_EQ(Code(e), c.code) << c.name << ": " << e.Text();
  }
  EXPECT_EQ(Get("q").first->Spec.NodeName, "");

  // A pod on its way out gets no node, although it has none yet (a
  // finalizer keeps it stored).
  api::Pod held = registrytest::ValidPod("ns", "held");
  held.ObjectMeta.Finalizers = {"example.com/hold"};
  MustCreate(held);
  ASSERT_FALSE(storage_.Pod->Delete(ctx_, "held", nullptr).err);
  ASSERT_TRUE(Get("held").first->ObjectMeta.DeletionTimestamp.has_value());
  // This pod has no node, so the refusal can't be the "already assigned" one; the message below
  // tells the two 409s apart.
  auto [late, late_err] = Bind("held", "", "n1");
  EXPECT_EQ(Code(late_err), 409);
  EXPECT_EQ(late_err.Text(), "Operation cannot be fulfilled on pods/binding \"held\": pod held is being deleted, "
                             "cannot be assigned to a host");
  EXPECT_EQ(Get("held").first->Spec.NodeName, "");
}

// One budget with one allowed disruption covers two pods: the first eviction uses it up and the
// second is refused, with the pod left in place.
TEST_F(PodStorageTest, EvictionHonoursTheBudget) {
  // A pod without labels goes without asking for budgets.
  MustCreate(registrytest::ValidPod("ns", "bare"));
  auto [ok, err] = Evict("bare");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(budgets_->lists(), 0);
  EXPECT_EQ(Get("bare").second, 404);

  // Only the first of these three budgets may count for the pods below. The second lives in
  // another namespace, and the third has an empty selector, which must match no pod here; if
  // either counted, the eviction would fail for having more than one budget.
  budgets_->Add(Budget("ns", "web", 1, {{"app", "web"}}));
  budgets_->Add(Budget("other", "web", 5, {{"app", "web"}}));
  budgets_->Add(Budget("ns", "empty", 5, {}));
  for (std::string name : {"a", "b"}) {
    api::Pod p = registrytest::ValidPod("ns", name);
    p.ObjectMeta.Labels = {{"app", "web"}};
    MustCreate(p);
  }
  auto [first, first_err] = Evict("a");
  ASSERT_FALSE(first_err) << first_err.Text();
  EXPECT_EQ(Get("a").second, 404);
  // Index 0 is the budget added first. Its allowed count went from 1 to 0, and the pod's name was
  // entered as a disruption not yet confirmed.
  policy::PodDisruptionBudget b = budgets_->Get(0);
  EXPECT_EQ(b.Status.PodDisruptionsAllowed, 0);
  EXPECT_EQ(b.Status.DisruptedPods.count("a"), 1u);

  // The allowed count is now 0, so this is refused with a 429, a status that tells the caller to
  // try again later.
  auto [second, second_err] = Evict("b");
  EXPECT_EQ(Code(second_err), 429) << second_err.Text();
  EXPECT_EQ(second_err.Text(), "Cannot evict pod as it would violate the pod's disruption budget.");
  EXPECT_TRUE(Get("b").first.has_value());
  EXPECT_EQ(Code(Evict("missing").second), 404);
}

TEST_F(PodStorageTest, EvictionRefusalsAndTheReplacedPod) {
  api::Pod p = registrytest::ValidPod("ns", "p");
  p.ObjectMeta.Labels = {{"app", "db"}};
  MustCreate(p);

  policy::PodDisruptionBudget behind = Budget("ns", "behind", 3, {{"app", "db"}});
  // The spec is at generation 2 while the status was computed for 1, so its 3 allowed disruptions
  // don't count yet and the answer is a 429.
  behind.ObjectMeta.Generation = 2;
  budgets_->Add(behind);
  EXPECT_EQ(Code(Evict("p").second), 429);

  budgets_->Add(Budget("ns", "second", 3, {{"app", "db"}}));
  auto [two, two_err] = Evict("p");
  // Having two matching budgets is found out before either is tried. Otherwise "behind", the first
  // in the list, would have answered 429 again.
  EXPECT_EQ(Code(two_err), 500);
  EXPECT_EQ(two_err.Text(), "This pod has more than one PodDisruptionBudget, which the eviction subresource does "
                            "not support.");
}

// A budget whose status cannot be trusted refuses with 403 and keeps the
// pod; up to 2000 disruptions not yet confirmed still admit one more.
TEST_F(PodStorageTest, EvictionForbiddenByTheBudgetsOwnState) {
  policy::PodDisruptionBudget negative = Budget("ns", "negative", -1, {{"app", "neg"}});
  policy::PodDisruptionBudget at_limit = Budget("ns", "at-limit", 5, {{"app", "full"}});
  // Fills the map to exactly kMaxDisruptedPodCount. The 5 allowed disruptions are more than the
  // test uses, so the size of the map is the only thing that can refuse.
  for (int i = 0; i < 2000; i++) at_limit.Status.DisruptedPods["gone-" + std::to_string(i)] = metav1::Time{};
  budgets_->Add(negative);
  budgets_->Add(at_limit);
  MustCreateLabelled("neg", "neg");
  MustCreateLabelled("full-1", "full");
  MustCreateLabelled("full-2", "full");

  auto [n, nerr] = Evict("neg");
  EXPECT_EQ(Code(nerr), 403) << nerr.Text();
  EXPECT_NE(nerr.Text().find("pdb disruptions allowed is negative"), std::string::npos) << nerr.Text();
  EXPECT_TRUE(Get("neg").first.has_value());

  ASSERT_FALSE(Evict("full-1").second);  // the map held 2000
  // With 2000 entries the eviction is admitted and adds its own, making 2001. The next one finds
  // more than 2000 and is refused, so the limit is on what the map holds before the new entry.
  EXPECT_EQ(budgets_->Get(1).Status.DisruptedPods.size(), 2001u);
  auto [f, ferr] = Evict("full-2");
  EXPECT_EQ(Code(ferr), 403) << ferr.Text();
  EXPECT_NE(ferr.Text().find("DisrputedPods map too big - too many evictions not confirmed by PDB controller"),
            std::string::npos)
      << ferr.Text();
  EXPECT_TRUE(Get("full-2").first.has_value());
  // The only write belongs to "full-1": both 403s were decided before a budget was written.
  EXPECT_EQ(budgets_->writes(), 1);
}

// Moves `clock` past the eviction's next pause; false when the eviction
// ended instead of pausing.
bool StepPastPause(base::clock::FakeClock& clock, const std::future<rest::ObjectResult>& eviction) {
  // Waits until the eviction has started its pause on the clock, since a step taken earlier would
  // pass before there was anything to wake. The future is checked on each turn, because an
  // eviction that has ended never waits again and the loop would not finish.
  while (clock.Waiters() == 0) {
    if (eviction.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return false;
    std::this_thread::yield();
  }
  // One second is longer than the half-second pause, so a single step ends exactly one pause.
  clock.Step(std::chrono::seconds(1));
  return true;
}

// A budget write that conflicts is tried again, half a second later, on a
// fresh list; twenty conflicts in a row end in 504 and leave the pod.
TEST_F(PodStorageTest, EvictionRetriesConflictingBudgetWrites) {
  base::clock::FakeClock clock;
  // Not a structured binding: the lambdas below take the context by reference.
  auto timed = server::endpoints::request::WithWatchedDeadline(ctx_, clock.SteadyNow() + std::chrono::hours(1), &clock);
  // The deadline is an hour of fake time away, while the test steps at most 20 seconds in all (1
  // pause, then 19), so the deadline never ends the eviction first.
  auto& ctx = timed.first;
  budgets_->Add(Budget("ns", "web", 1, {{"app", "web"}}));
  budgets_->Add(Budget("ns", "db", 1, {{"app", "db"}}));
  MustCreateLabelled("web", "web");
  MustCreateLabelled("db", "db");

  budgets_->Conflicts(1);
  // The eviction blocks during its pause, so it runs on another thread while this one moves the
  // clock.
  auto once = std::async(std::launch::async, [&] { return Evict("web", std::nullopt, &ctx); });
  EXPECT_TRUE(StepPastPause(clock, once));
  auto [ok, err] = once.get();
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(Get("web").second, 404);
  // Two lists for two tries: the retry reads the budget again and does not resend the copy that
  // conflicted.
  EXPECT_EQ(budgets_->lists(), 2);
  EXPECT_EQ(budgets_->Get(0).Status.PodDisruptionsAllowed, 0);

  // Far more conflicts than there are tries, so it is the eviction's own limit that ends the loop
  // and not a write that gets through.
  budgets_->Conflicts(1000);
  // The first part already made 2 writes, so only the difference is compared.
  const int writes = budgets_->writes();
  auto always = std::async(std::launch::async, [&] { return Evict("db", std::nullopt, &ctx); });
  int pauses = 0;
  while (StepPastPause(clock, always)) pauses++;
  // Twenty tries have 19 pauses between them: there is none after the last, which goes straight to
  // the error.
  EXPECT_EQ(pauses, 19);
  auto [out, terr] = always.get();
  EXPECT_EQ(Code(terr), 504) << terr.Text();
  EXPECT_EQ(terr.Text(), "Timeout: couldn't update PodDisruptionBudget \"db\" due to conflicts");
  EXPECT_EQ(apierrors::AsStatusError(terr)->ErrStatus.Details->RetryAfterSeconds, 10);
  EXPECT_EQ(budgets_->writes() - writes, 20);
  EXPECT_TRUE(Get("db").first.has_value());
  // The refused writes never reached the stored budget, so the one allowed disruption is still
  // there for a later eviction.
  EXPECT_EQ(budgets_->Get(1).Status.PodDisruptionsAllowed, 1);
}

// The pauses between a conflicting budget's tries hold no thread: the
// eviction's call returns before its first read, every try and the delete
// run on its executor, and the clock posts each try after its pause.
TEST_F(PodStorageTest, EvictionPausesHoldNoThread) {
  base::clock::FakeClock clock;
  auto timed = server::endpoints::request::WithWatchedDeadline(ctx_, clock.SteadyNow() + std::chrono::hours(1), &clock);
  auto& ctx = timed.first;
  budgets_->Add(Budget("ns", "web", 1, {{"app", "web"}}));
  MustCreateLabelled("web", "web");
  budgets_->Conflicts(3);
  // Moves the clock past each pause.
  std::atomic<bool> over{false};
  // Moves the clock from a thread of its own, because the test's thread is busy running the
  // eviction's tasks. It steps only when something waits, so fake time does not run on towards the
  // deadline.
  std::thread stepper([&] {
    while (!over.load()) {
      if (clock.Waiters() > 0) {
        clock.Step(std::chrono::seconds(1));
      } else {
        std::this_thread::yield();
      }
    }
  });
  // Tasks posted here run on the test's thread, inside RunUntilFinished, until the callback calls
  // Finish.
  auto here = std::make_shared<base::WaitingExecutor>();
  std::optional<rest::ObjectResult> got;
  policy::Eviction e;
  e.ObjectMeta.Name = "web";
  const rest::NamedCreater& evictions = *storage_.Eviction;
  // The callback writes to locals by reference. That holds because the test does not leave this
  // scope before the executor has finished.
  evictions.CreateAsync(ctx, "web", runtime::MakeObject(e), false, here, [&](rest::ObjectResult r) {
    got = std::move(r);
    here->Finish();
  });
  // Has to be read before the executor runs, as afterwards an answer would be there in either
  // case.
  const bool answered_in_call = got.has_value();
  // Skipped when the answer came within the call, so that the test can reach the expectation below
  // and fail there.
  if (!answered_in_call) here->RunUntilFinished();
  // Must be set before the join, since the stepper loops until it sees it.
  over = true;
  stepper.join();
  EXPECT_FALSE(answered_in_call) << "the eviction waited through its pauses on the caller's thread";
  ASSERT_TRUE(got);
  ASSERT_FALSE(got->second) << got->second.Text();
  // Three refused writes and the one that was accepted.
  EXPECT_EQ(budgets_->writes(), 4);
  EXPECT_EQ(Get("web").second, 404);
}

// Swaps the pod between the budget's write and the delete. The new pod has the same name and
// labels, so a delete by name alone would remove a pod that the eviction never looked at.
TEST_F(PodStorageTest, EvictionDeletesOnlyThePodItJudged) {
  api::Pod p = registrytest::ValidPod("ns", "p");
  p.ObjectMeta.Labels = {{"app", "db"}};
  MustCreate(p);
  budgets_->Add(Budget("ns", "db", 1, {{"app", "db"}}));
  // While the budget is written the pod is replaced by one of the same name.
  budgets_->AfterUpdate([&] {
    // Null options remove the pod at once, which frees the name for the create that follows.
    ASSERT_FALSE(storage_.Pod->Delete(ctx_, "p", nullptr).err);
    MustCreate(p);
  });
  auto [out, err] = Evict("p");
  // The budget was already written when the delete was refused, so a 409 here comes after the
  // disruption has been counted.
  EXPECT_EQ(Code(err), 409) << err.Text();
  EXPECT_TRUE(Get("p").first.has_value());
}

// Checks the fields a pod can be selected by and that the node index is used from both sides, by
// the stored pod and by the selector.
TEST(PodFields, SelectableFieldsAndNodeIndex) {
  api::Pod pod = registrytest::ValidPod("ns", "web");
  pod.Spec.NodeName = "n1";
  pod.Status.Phase = "Running";
  EXPECT_EQ(PodToSelectableFields(pod), (machinery::fields::Set{{"metadata.name", "web"},
                                                                {"metadata.namespace", "ns"},
                                                                {"spec.nodeName", "n1"},
                                                                {"spec.restartPolicy", "Always"},
                                                                {"status.phase", "Running"}}));
  runtime::Object obj = runtime::Object::From(pod);
  EXPECT_EQ(NodeNameTriggerFunc(obj), (std::vector<server::storage::MatchValue>{{"spec.nodeName", "n1"}}));
  // An Initializers value that lists nothing still marks the pod as uninitialized: being set is
  // what counts.
  pod.ObjectMeta.Initializers = metav1::Initializers{};
  runtime::Object uninit = runtime::Object::From(pod);
  auto attrs = GetAttrs()(uninit);
  ASSERT_TRUE(attrs.ok());
  EXPECT_TRUE(attrs->Uninitialized);
  runtime::Object other = runtime::Object::From(api::Node{});
  // An object of another type gives an error and not empty attributes, which a selector could have
  // matched by mistake.
  EXPECT_EQ(GetAttrs()(other).status().message(), "not a pod");
  auto pred = MatchPod(machinery::labels::Selector::Everything(),
                       machinery::fields::ParseSelectorOrDie("spec.nodeName=n1"));
  // The selector yields the same field and value that NodeNameTriggerFunc gave for the pod above.
  // The two have to agree, or a watch by node would miss the pods filed under that node.
  EXPECT_EQ(pred.MatcherIndex(), (std::vector<server::storage::MatchValue>{{"spec.nodeName", "n1"}}));
}

}  // namespace
}  // namespace unicorv::pkg::registry::core::pod::storage

#include "pkg/registry/core/pod/location.h"

namespace unicorv::pkg::registry::core::pod::storage {
namespace {

// Knows every node by a fixed rule, so the URLs in the tests can be worked out by hand: "n1"
// becomes https, host "n1.internal", port 10250.
class FakeConnections final : public ConnectionInfoGetter {
 public:
  std::pair<ConnectionInfo, rest::Error> GetConnectionInfo(const rest::Context&, const std::string& node) const override {
    return {{"https", node + ".internal", "10250", nullptr}, {}};
  }
};

// Follows one pod from unbound to bound to having an address, and checks which target each kind of
// connection gets, or why it gets none.
TEST_F(PodStorageTest, ConnectionTargets) {
  api::Pod pod = registrytest::ValidPod("ns", "web");
  // With two containers there is no obvious one to pick, so a request that names none must fail.
  pod.Spec.Containers.push_back(pod.Spec.Containers[0]);
  pod.Spec.Containers[0].Name = "first";
  pod.Spec.Containers[1].Name = "second";
  pod.Spec.Containers[1].Ports = {{.Name = "http", .ContainerPort = 8080, .Protocol = "TCP"}};
  pod.Spec.InitContainers = {pod.Spec.Containers[0]};
  pod.Spec.InitContainers[0].Name = "setup";
  api::Pod stored = MustCreate(pod);
  FakeConnections conn;

  // Unbound: exec is a 400, log is empty.
  api::PodExecOptions exec;
  exec.Container = "first";
  EXPECT_EQ(Code(ExecLocation(*storage_.Pod, conn, ctx_, "web", exec).second), 400);
  auto [nolog, nolog_err] = LogLocation(*storage_.Pod, conn, ctx_, "web", {.Container = "first"});
  EXPECT_FALSE(nolog_err);
  // No error and no location together mean that there is nothing to read yet; a caller has to
  // check both.
  EXPECT_FALSE(nolog.has_value());
  auto [none, none_err] = LogLocation(*storage_.Pod, conn, ctx_, "web", {});
  // The container is settled before the node is looked at: the pod is still unbound, yet the
  // missing name is what gets reported. Ordinary and init containers are listed apart.
  EXPECT_EQ(none_err.Text(),
            "a container name must be specified for pod web, choose one of: [first second] or one of the init "
            "containers: [setup]");

  ASSERT_FALSE(Bind("web", "", "n1").second);
  exec.Command = {"sh", "-c", "echo hi"};
  exec.Stdin = exec.TTY = true;
  auto [loc, err] = ExecLocation(*storage_.Pod, conn, ctx_, "web", exec);
  ASSERT_FALSE(err) << err.Text();
  // Each element of the command is a parameter of its own, in order, so "echo hi" stays one
  // argument and only its space is escaped. Stdin is sent as `input`, and streams not asked for
  // are left out.
  EXPECT_EQ(loc.url.String(), "https://n1.internal:10250/exec/ns/web/first?command=sh&command=-c&command=echo+hi&"
                              "input=1&tty=1");
  api::PodPortForwardOptions pf;
  pf.Ports = {80, 443};
  // Ports are different from command words: they are joined into one parameter, with the comma
  // escaped as %2C.
  EXPECT_EQ(PortForwardLocation(*storage_.Pod, conn, ctx_, "web", pf).first.url.raw_query, "port=80%2C443");
  api::PodAttachOptions attach;
  // An init container can be attached to by name, just like an ordinary one.
  attach.Container = "setup";
  EXPECT_FALSE(AttachLocation(*storage_.Pod, conn, ctx_, "web", attach).second);

  // The proxy goes to the pod's address, never to a loopback or link-local one.
  api::Pod running = *Get("web").first;
  // The number is the status expected from the resolver, where 0 means that the address is
  // accepted.
  for (auto [ip, code] : {std::pair{"127.0.0.1", 400}, std::pair{"169.254.169.254", 400}, std::pair{"10.2.0.7", 0}}) {
    running.Status.PodIP = ip;
    auto st = storage_.Status->Update(ctx_, "web", *Info(running));
    ASSERT_FALSE(st.err) << st.err.Text();
    // Takes over the stored pod with its new version; without this the next turn's status write
    // would conflict.
    running = *st.object->As<api::Pod>();
    auto [target, terr] = storage_.Pod->ResourceLocation(ctx_, "web");
    EXPECT_EQ(Code(terr), code) << ip;
    // The id "web" names no port, so the target uses port 8080, which a container of the pod
    // declares.
    if (!terr) EXPECT_EQ(target.url.host, "10.2.0.7:8080");
  }
  // The id may carry a scheme and a port around the name, and these win over the declared port.
  // Other schemes, such as ftp below, are a 400.
  EXPECT_EQ(storage_.Pod->ResourceLocation(ctx_, "https:web:8443").first.url.String(), "https://10.2.0.7:8443");
  EXPECT_EQ(Code(storage_.Pod->ResourceLocation(ctx_, "ftp:web:1").second), 400);
}

}  // namespace
}  // namespace unicorv::pkg::registry::core::pod::storage

namespace unicorv::pkg::registry::core::pod::storage {
namespace {

// Puts a recording factory in the place of the real proxy, so the test sees the target and flags
// each record computes without opening a connection.
TEST(PodConnect, RecordsHandTheTargetToTheProxySeam) {
  registrytest::Hoard hoard;
  ASSERT_TRUE(hoard.started().ok()) << hoard.started().ToString();
  std::vector<std::pair<std::string, bool>> made;  // (url, upgrade required)
  pod::rest::ProxyHandlerFactory capture = [&](const rest::Location& loc, pod::rest::ProxyFlags flags,
                                               std::shared_ptr<rest::Responder>) {
    made.emplace_back(loc.url.String(), flags.upgrade_required);
    return base::http::Handler([](base::http::ServerRequest&, base::http::ResponseWriter&) {});
  };
  auto s = NewStorage(hoard.options(), {.connections = std::make_shared<FakeConnections>(), .proxy = capture});
  ASSERT_TRUE(s.ok()) << s.status().ToString();
  auto ctx = registrytest::NamespaceContext("ns");
  api::Pod p = registrytest::ValidPod("ns", "web");
  // Set at creation, which saves a binding; the address can't be set this way, as a create drops
  // the status, and is written through the status store below.
  p.Spec.NodeName = "n1";
  ASSERT_FALSE(s->Pod->Create(ctx, runtime::MakeObject(p), false).second);
  api::Pod running = *s->Pod->Get(ctx, "web", {}).first->As<api::Pod>();
  running.Status.PodIP = "10.2.0.9";
  ASSERT_FALSE(s->Status->Update(ctx, "web", *Info(running)).err);

  api::PodExecOptions exec;
  exec.Command = {"ls"};
  exec.Stdout = true;
  auto [h, err] = s->Exec->Connect(ctx, "web", runtime::MakeObject(exec), nullptr);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(h);
  // Options of another type are an error, and the factory is not called for them: `made` holds 2
  // entries at the end, not 3.
  EXPECT_TRUE(s->Exec->Connect(ctx, "web", runtime::MakeObject(api::PodAttachOptions{}), nullptr).second);
  api::PodProxyOptions path;
  // The path is cleaned before it is used: "a//b/../c/" loses the double slash, ".." removes "b",
  // the last slash goes and a leading one is added, which gives "/a/c".
  path.Path = "a//b/../c/";
  ASSERT_FALSE(s->Proxy->Connect(ctx, "web:8080", runtime::MakeObject(path), nullptr).second);
  ASSERT_EQ(made.size(), 2u);
  // No container was named, so the pod's only one, "app", is filled in. Exec requires an upgraded
  // connection, while the plain proxy below does not; its id gave no scheme, so its URL starts
  // with "//".
  EXPECT_EQ(made[0], (std::pair<std::string, bool>{"https://n1.internal:10250/exec/ns/web/app?command=ls&output=1", true}));
  EXPECT_EQ(made[1], (std::pair<std::string, bool>{"//10.2.0.9:8080/a/c", false}));
}

// The node agent is told whom a relayed stream is for: a user, and no one for
// an administrator, who may use what the users leave of the relays.
TEST(PodConnect, TheNodeAgentIsToldWhomAStreamIsFor) {
  registrytest::Hoard hoard;
  ASSERT_TRUE(hoard.started().ok()) << hoard.started().ToString();
  std::vector<std::string> named;
  pod::rest::ProxyHandlerFactory capture = [&](const rest::Location&, pod::rest::ProxyFlags flags,
                                               std::shared_ptr<rest::Responder>) {
    named.push_back(flags.relayed_for);
    return base::http::Handler([](base::http::ServerRequest&, base::http::ResponseWriter&) {});
  };
  auto s = NewStorage(hoard.options(), {.connections = std::make_shared<FakeConnections>(), .proxy = capture});
  ASSERT_TRUE(s.ok()) << s.status().ToString();
  auto ctx = registrytest::NamespaceContext("ns");
  api::Pod p = registrytest::ValidPod("ns", "web");
  p.Spec.NodeName = "n1";
  ASSERT_FALSE(s->Pod->Create(ctx, runtime::MakeObject(p), false).second);
  namespace user = ::unicorv::server::authentication::user;
  auto alice = server::endpoints::request::WithUser(ctx, user::MakeInfo("alice", "", std::vector<std::string>{"team"}));
  auto root = server::endpoints::request::WithUser(ctx, user::MakeInfo("root", "", std::vector<std::string>{"system:masters"}));
  api::PodExecOptions exec;
  exec.Command = {"ls"};
  exec.Stdout = true;
  for (const auto* c : {&alice, &root}) ASSERT_FALSE(s->Exec->Connect(*c, "web", runtime::MakeObject(exec), nullptr).second);
  // The names appear in the order of the loop. The factory is called for root as well, with an
  // empty name, so the entry is there and not missing.
  EXPECT_EQ(named, (std::vector<std::string>{"alice", ""}));

  // Logs go through a streamer and not the proxy factory, so here the user travels as a request
  // header. When the cast fails, a made-up pair is returned, which makes both expectations below
  // fail without following a null pointer.
  auto headers = [&](const rest::Context& c) {
    auto [streamer, err] = s->Log->GetStream(c, "web", runtime::MakeObject(api::PodLogOptions{}));
    EXPECT_FALSE(err) << err.Text();
    auto* ls = dynamic_cast<server::registry::generic::rest::LocationStreamer*>(streamer.get());
    return ls ? ls->headers : std::vector<std::pair<std::string, std::string>>{{"no", "streamer"}};
  };
  EXPECT_EQ(headers(alice), (std::vector<std::pair<std::string, std::string>>{{"X-Relayed-For", "alice"}}));
  // For root the header is left out entirely; it is not sent with an empty value.
  EXPECT_TRUE(headers(root).empty());
}

}  // namespace
}  // namespace unicorv::pkg::registry::core::pod::storage

namespace unicorv::pkg::registry::core::pod::storage {
namespace {

// Covers the log record from the check of its options to the agent's answer, with one pod on a
// node and one without.
TEST(PodLog, StreamsFromTheNodeAgent) {
  registrytest::Hoard hoard;
  ASSERT_TRUE(hoard.started().ok()) << hoard.started().ToString();
  auto s = NewStorage(hoard.options(), {.connections = std::make_shared<FakeConnections>()});
  ASSERT_TRUE(s.ok()) << s.status().ToString();
  auto ctx = registrytest::NamespaceContext("ns");
  ASSERT_FALSE(s->Pod->Create(ctx, runtime::MakeObject(registrytest::ValidPod("ns", "unbound")), false).second);
  api::Pod bound = registrytest::ValidPod("ns", "web");
  bound.Spec.NodeName = "n1";
  ASSERT_FALSE(s->Pod->Create(ctx, runtime::MakeObject(bound), false).second);

  api::PodLogOptions both;
  both.SinceSeconds = 10;
  // A zero time still counts as given, so these options set both starting points, which exclude
  // each other.
  both.SinceTime = metav1::Time{};
  EXPECT_EQ(Code(s->Log->GetStream(ctx, "nope", runtime::MakeObject(both)).second), 422);  // before the pod is read

  api::PodLogOptions follow;
  follow.Follow = true;
  follow.TailLines = 10;
  auto [streamer, err] = s->Log->GetStream(ctx, "web", runtime::MakeObject(follow));
  ASSERT_FALSE(err) << err.Text();
  auto* ls = dynamic_cast<server::registry::generic::rest::LocationStreamer*>(streamer.get());
  ASSERT_NE(ls, nullptr);
  // Only the options that were set reach the agent, and the container's name is filled in from the
  // pod's single container.
  EXPECT_EQ(ls->location.value_or(""), "https://n1.internal:10250/containerLogs/ns/web/app?follow=true&tailLines=10");
  // A followed log may stay open with little output, so each piece has to be passed on without
  // waiting for more.
  EXPECT_TRUE(ls->flush);
  EXPECT_EQ(ls->content_type, "text/plain");
  // An agent's refusal names the log of that pod.
  struct Refused final : base::http::BodyStream {
    base::http::Response head;
    const base::http::Response& Head() const override { return head; }
    base::Result<std::string> Next() override { return std::string(); }
  } refused;
  // Only the head matters here: the body is empty, so the message checked below is made from the
  // status and the pod's name.
  refused.head.result(404);
  const auto refusal = ls->checker->Check(refused);  // the status lives in it
  const auto* st = apierrors::AsStatusError(refusal);
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->ErrStatus.Code, 404);
  EXPECT_NE(st->ErrStatus.Message.find("pods/log web"), std::string::npos) << st->ErrStatus.Message;

  // No node yet: an empty answer, not an error.
  auto [none, nerr] = s->Log->GetStream(ctx, "unbound", runtime::MakeObject(api::PodLogOptions{}));
  ASSERT_FALSE(nerr) << nerr.Text();
  // The streamer itself exists even for a pod without a node, and it is its stream that is null,
  // so a caller must check the stream before reading.
  EXPECT_EQ(none->InputStream("v1", "").stream, nullptr);
  // A pod that does not exist is still a 404, so the empty answer above does mean a pod that is
  // waiting for its node.
  EXPECT_EQ(Code(s->Log->GetStream(ctx, "absent", runtime::MakeObject(api::PodLogOptions{})).second), 404);
}

}  // namespace
}  // namespace unicorv::pkg::registry::core::pod::storage
