#include "pkg/registry/rbac/registry.h"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <optional>
#include <thread>

#include "base/mutex.h"

#include "machinery/api/errors/errors.h"
#include "machinery/apis/meta/internalversion/types.h"
#include "machinery/fields/fields.h"
#include "machinery/runtime/serializer/codec_factory.h"
#include "pkg/api/install/install.h"
#include "pkg/api/register.h"
#include "pkg/apis/rbac/install/install.h"
#include "server/endpoints/request/context.h"
#include "server/registry/generic/storage_decorator.h"
#include "server/registry/rest/update.h"
#include "server/storage/storagebackend/config.h"
#include "pkg/registry/rbac/store_config_for_test.h"
#include "server/storage/testing/embedded_store.h"

namespace unicorv::pkg::registry::rbac {
namespace {

namespace runtime = ::unicorv::machinery::runtime;
namespace request = ::unicorv::server::endpoints::request;
namespace apierrors = ::unicorv::machinery::api::errors;
namespace user = ::unicorv::server::authentication::user;
namespace metainternalversion = ::unicorv::machinery::apis::meta::internalversion;
using Error = ::unicorv::machinery::util::errors::Error;


// Runs what is posted to it on a thread of its own, one at a time, and
// tells when it has run some and holds none.
class ThreadExecutor final : public base::Executor {
 public:
  ThreadExecutor() : thread_([this](std::stop_token stop) { Run(stop); }) {}
  ~ThreadExecutor() override {
    thread_.request_stop();
    base::MutexLock l(mu_);
    cv_.NotifyAll();
  }
  void Post(std::function<void()> f) override {
    base::MutexLock l(mu_);
    posted_.push_back(std::move(f));
    cv_.NotifyAll();
  }
  // Whether it ran more than `ran` tasks and is idle, within a guard long
  // past any store's answer.
  bool IdleAfter(int ran) {
    base::MutexLock l(mu_);
    return cv_.WaitFor(l, std::chrono::seconds(30),
                       [&]() REQUIRES(mu_) { return ran_ > ran && !running_ && posted_.empty(); });
  }
  int ran() {
    base::MutexLock l(mu_);
    return ran_;
  }
  // Waits until it holds no task: what the tasks held (the last reference
  // to this executor among them) is let go on its thread only until then.
  bool Settled() { return IdleAfter(-1); }

 private:
  void Run(std::stop_token stop) {
    base::MutexLock l(mu_);
    for (;;) {
      cv_.Wait(l, [&]() REQUIRES(mu_) { return stop.stop_requested() || !posted_.empty(); });
      if (posted_.empty()) return;
      auto f = std::move(posted_.front());
      posted_.pop_front();
      running_ = true;
      l.Unlock();
      f();
      f = nullptr;
      l.Lock();
      running_ = false;
      ++ran_;
      cv_.NotifyAll();
    }
  }

  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<std::function<void()>> posted_ GUARDED_BY(mu_);
  bool running_ GUARDED_BY(mu_) = false;
  int ran_ GUARDED_BY(mu_) = 0;
  std::jthread thread_;  // last: it goes first
};

// One answer of an asynchronous call, awaited by the test.
template <typename R>
class Answer {
 public:
  std::function<void(R)> Take() {
    return [this](R r) {
      base::MutexLock l(mu_);
      got_ = std::move(r);
      cv_.NotifyAll();
    };
  }
  // The answer, within a guard long past any store's answer.
  std::optional<R> Await() {
    base::MutexLock l(mu_);
    cv_.WaitFor(l, std::chrono::seconds(30), [&]() REQUIRES(mu_) { return got_.has_value(); });
    return got_;
  }
  bool Given() {
    base::MutexLock l(mu_);
    return got_.has_value();
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::optional<R> got_ GUARDED_BY(mu_);
};

// How a write reaches the storage: its waiting form, or the later form on
// an executor of its own.
enum class Form { kWaiting, kLater };

// The served storages over one store. Bind permission: dave may "bind" the
// cluster role view in ns, and nothing else.
struct ServedRBAC : ::testing::TestWithParam<Form> {
  server::storage::testing::EmbeddedStore hoard;
  Storage storage;

  void SetUp() override {
    ASSERT_TRUE(hoard.Started().ok()) << hoard.Started().message();
    auto bind = authz::MakeAuthorizerFunc([](const request::Context&, const authz::Attributes& a) {
      const bool ok = a.GetUser() && a.GetUser()->GetName() == "dave" && a.GetVerb() == "bind" &&
                      a.GetResource() == "clusterroles" && a.GetName() == "view" && a.GetNamespace() == "ns";
      return ok ? authz::Decision::Allow() : authz::Decision::Deny();
    });
    auto s = NewStorage(testing::StoreOptions(hoard.ClientURL()), bind);
    ASSERT_TRUE(s.ok()) << s.status().message();
    storage = std::move(s).value();

    // view: get pods everywhere. alice holds it cluster-wide.
    api::ClusterRole view;
    view.ObjectMeta.Name = "view";
    view.Rules = {{.Verbs = {"get"}, .APIGroups = {""}, .Resources = {"pods"}}};
    ASSERT_FALSE(Served("clusterroles")->Create(Master(), runtime::MakeObject(view), false).second);
    ASSERT_FALSE(Served("clusterrolebindings")->Create(Master(), runtime::MakeObject(Binding("alice", "view")), false).second);
  }
  PolicyBasedStorage* Served(const std::string& resource) { return storage.served.at(resource).get(); }
  static request::Context As(user::InfoPtr u, const std::string& ns = "") {
    auto ctx = request::WithUser(request::Context(), std::move(u));
    return ns.empty() ? ctx : request::WithNamespace(ctx, ns);
  }
  static request::Context Master() { return As(user::MakeInfo("root", "", std::vector<std::string>{"system:masters"})); }
  static user::InfoPtr User(const std::string& name) { return user::MakeInfo(name, "", std::vector<std::string>{}); }
  static api::ClusterRoleBinding Binding(const std::string& who, const std::string& role) {
    api::ClusterRoleBinding b;
    b.ObjectMeta.Name = who;
    b.RoleRef = {api::kGroupName, "ClusterRole", role};
    b.Subjects = {{"User", api::kGroupName, who, ""}};
    return b;
  }
  static api::RoleBinding RoleBindingTo(const std::string& name, const std::string& ns, const std::string& role) {
    api::RoleBinding b;
    b.ObjectMeta = {.Name = name, .Namespace = ns};
    b.RoleRef = {api::kGroupName, "ClusterRole", role};
    b.Subjects = {{"User", api::kGroupName, "erin", ""}};
    return b;
  }
  static api::ClusterRole Reader(const std::string& name) {
    api::ClusterRole r;
    r.ObjectMeta.Name = name;
    r.Rules = {{.Verbs = {"get"}, .APIGroups = {""}, .Resources = {"pods"}}};
    return r;
  }
  srest::UpdateResult Put(PolicyBasedStorage* s, const request::Context& ctx, const std::string& name,
                          runtime::ObjectPtr obj) {
    auto info = srest::DefaultUpdatedObjectInfo(std::move(obj), &::unicorv::pkg::api::Scheme());
    if (GetParam() == Form::kWaiting) return s->Update(ctx, name, *info);
    Answer<srest::UpdateResult> answer;
    s->UpdateAsync(ctx, name, info, then, answer.Take());
    auto got = answer.Await();
    EXPECT_TRUE(then->Settled());
    if (!got) return {nullptr, false, base::Internal("no answer")};
    return std::move(*got);
  }
  srest::ObjectResult Create(PolicyBasedStorage* s, const request::Context& ctx, runtime::ObjectPtr obj) {
    if (GetParam() == Form::kWaiting) return s->Create(ctx, obj, false);
    Answer<srest::ObjectResult> answer;
    s->CreateAsync(ctx, obj, false, then, answer.Take());
    auto got = answer.Await();
    EXPECT_TRUE(then->Settled());
    if (!got) return {nullptr, base::Internal("no answer")};
    return std::move(*got);
  }
  std::shared_ptr<ThreadExecutor> then = std::make_shared<ThreadExecutor>();
};

TEST_P(ServedRBAC, AnExplicitBindPermissionStandsInForHoldingTheRules) {
  // dave holds nothing, but may bind view in ns.
  auto dave = User("dave");
  EXPECT_FALSE(Create(Served("rolebindings"), As(dave, "ns"), runtime::MakeObject(RoleBindingTo("erin", "ns", "view"))).second);
  auto [obj, err] = Create(Served("rolebindings"), As(dave, "other"), runtime::MakeObject(RoleBindingTo("erin", "other", "view")));
  ASSERT_TRUE(apierrors::IsForbidden(err)) << err.Text();
  EXPECT_TRUE(err.Text().starts_with("rolebindings.rbac.authorization.cvz.internal \"erin\" is forbidden: attempt to grant extra privileges:"))
      << err.Text();
  // Cluster-wide, the permission in ns does not count.
  EXPECT_TRUE(apierrors::IsForbidden(
      Create(Served("clusterrolebindings"), As(dave), runtime::MakeObject(Binding("erin", "view"))).second));
}

TEST_P(ServedRBAC, UpdatesAreCheckedOnTheNewObject) {
  auto alice = User("alice"), bob = User("bob");
  // A PUT of a role that does not exist yet creates it, checked all the same.
  EXPECT_TRUE(apierrors::IsForbidden(Put(Served("clusterroles"), As(bob), "reader", runtime::MakeObject(Reader("reader"))).err));
  auto made = Put(Served("clusterroles"), As(alice), "reader", runtime::MakeObject(Reader("reader")));
  ASSERT_FALSE(made.err) << made.err.Text();
  EXPECT_TRUE(made.created);

  // A binding whose role reference stays is still weighed against what its
  // writer holds now.
  ASSERT_FALSE(Create(Served("clusterrolebindings"), As(alice), runtime::MakeObject(Binding("carol", "view"))).second);
  auto relabelled = Binding("carol", "view");
  relabelled.ObjectMeta.Labels = {{"team", "a"}};
  EXPECT_FALSE(Put(Served("clusterrolebindings"), As(alice), "carol", runtime::MakeObject(relabelled)).err);
  relabelled.ObjectMeta.Labels = {{"team", "b"}};
  auto refused = Put(Served("clusterrolebindings"), As(bob), "carol", runtime::MakeObject(relabelled));
  ASSERT_TRUE(apierrors::IsForbidden(refused.err)) << refused.err.Text();
  EXPECT_TRUE(refused.err.Text().starts_with("clusterrolebindings.rbac.authorization.cvz.internal \"carol\" is forbidden:"))
      << refused.err.Text();
}

TEST_P(ServedRBAC, RefusalsNameWhatWasSent) {
  // The name is not generated before the check.
  api::ClusterRole unnamed = Reader("");
  unnamed.ObjectMeta.GenerateName = "reader-";
  auto [obj, err] = Create(Served("clusterroles"), As(User("bob")), runtime::MakeObject(unnamed));
  ASSERT_TRUE(apierrors::IsForbidden(err)) << err.Text();
  EXPECT_TRUE(err.Text().starts_with("clusterroles.rbac.authorization.cvz.internal \"\" is forbidden: ")) << err.Text();

  // No user: refused, whatever the rules.
  auto [anon, anon_err] = Create(Served("clusterroles"), request::Context(), runtime::MakeObject(api::ClusterRole{}));
  ASSERT_TRUE(apierrors::IsForbidden(anon_err)) << anon_err.Text();
  EXPECT_EQ(anon_err.Text(), "clusterroles.rbac.authorization.cvz.internal \"\" is forbidden: no user on context");
}

TEST_P(ServedRBAC, BindingRefusalsBeforeTheEscalationCheck) {
  auto bob = User("bob");
  // A role binding asked for outside any namespace is a bad request, even
  // from a master; an empty namespace that is present passes on.
  auto [o1, no_ns] = Create(Served("rolebindings"), As(bob), runtime::MakeObject(RoleBindingTo("erin", "", "view")));
  ASSERT_EQ(apierrors::ReasonForError(no_ns), "BadRequest") << no_ns.Text();
  EXPECT_EQ(no_ns.Text(), "namespace is required");
  auto [o2, empty_ns] = Create(Served("rolebindings"), request::WithNamespace(As(bob), ""),
                                                        runtime::MakeObject(RoleBindingTo("erin", "", "view")));
  EXPECT_TRUE(apierrors::IsForbidden(empty_ns)) << empty_ns.Text();

  // A binding to a missing role fails with the role store's own error, not
  // as an escalation; a master's is written all the same.
  auto [o3, missing] = Create(Served("rolebindings"), As(bob, "ns"), runtime::MakeObject(RoleBindingTo("erin", "ns", "gone")));
  ASSERT_TRUE(apierrors::IsNotFound(missing)) << missing.Text();
  EXPECT_EQ(missing.Text(), "clusterroles.rbac.authorization.cvz.internal \"gone\" not found");
  auto master_ns = request::WithNamespace(Master(), "ns");
  EXPECT_FALSE(Create(Served("rolebindings"), master_ns, runtime::MakeObject(RoleBindingTo("erin", "ns", "gone"))).second);
}

// The kinds offer no fields to select on: every term compares against an
// empty value.
TEST_P(ServedRBAC, FieldSelectorsSeeEmptyFields) {
  auto list = [&](const char* selector) {
    metainternalversion::ListOptions o;
    o.FieldSelector = machinery::fields::ParseSelectorOrDie(selector);
    auto [obj, err] = Served("clusterroles")->List(Master(), &o);
    EXPECT_FALSE(err) << err.Text();
    return obj ? obj->As<api::ClusterRoleList>()->Items.size() : size_t{0};
  };
  EXPECT_EQ(list("metadata.name!=view"), 1u);
  EXPECT_EQ(list("spec.anything="), 1u);
  EXPECT_EQ(list("spec.anything=x"), 0u);
}


INSTANTIATE_TEST_SUITE_P(Forms, ServedRBAC, ::testing::Values(Form::kWaiting, Form::kLater),
                         [](const auto& info) { return info.param == Form::kWaiting ? "Waiting" : "Later"; });

// An authorizer that decides "bind" only when told, as a remote one whose
// review is slow: asked with a Later it starts a wait and answers from what
// the wait found; the request's end ends the wait with its error. Asked on
// a thread it holds that thread until told.
class HeldAuthorizer final : public authz::Authorizer {
 public:
  authz::Decision Authorize(const request::Context& ctx, const authz::Attributes& a) const override {
    if (a.GetVerb() != "bind") return authz::Decision::Deny();
    authz::Later* later = authz::CurrentLater();
    if (later && later->found_by == this) return *static_cast<const authz::Decision*>(later->found.get());
    if (later) {
      if (!later->wait) {
        later->wait_by = this;
        later->wait = [this, ctx](authz::Later::Resumed resumed) -> std::shared_ptr<void> {
          auto r = std::make_shared<authz::Later::Resumed>(std::move(resumed));
          {
            base::MutexLock l(mu_);
            waiting_.push_back(r);
            cv_.NotifyAll();
          }
          // The request's end answers the wait (once: the first answer takes it).
          return std::make_shared<std::stop_callback<std::function<void()>>>(ctx.Done(), [this, r, ctx] {
            Answer(r, authz::Decision::Fail(ctx.Err()));
          });
        };
      }
      return authz::Decision::Deny();
    }
    base::MutexLock l(mu_);
    on_thread_ = true;
    cv_.WaitFor(l, std::chrono::seconds(30), [&]() REQUIRES(mu_) { return decided_.has_value(); });
    return decided_.value_or(authz::Decision::Deny());
  }
  // Whether a wait was started, within a guard.
  bool Waiting() {
    base::MutexLock l(mu_);
    return cv_.WaitFor(l, std::chrono::seconds(30), [&]() REQUIRES(mu_) { return !waiting_.empty(); });
  }
  bool AskedOnThread() {
    base::MutexLock l(mu_);
    return on_thread_;
  }
  // Answers every wait (and a thread held) with `d`.
  void Decide(authz::Decision d) {
    std::vector<std::shared_ptr<authz::Later::Resumed>> waiting;
    {
      base::MutexLock l(mu_);
      decided_ = d;
      waiting.swap(waiting_);
      cv_.NotifyAll();
    }
    for (auto& r : waiting) Answer(r, d);
  }

 private:
  void Answer(const std::shared_ptr<authz::Later::Resumed>& r, authz::Decision d) const {
    authz::Later::Resumed resumed;
    {
      base::MutexLock l(mu_);
      if (!*r) return;
      resumed = std::move(*r);
      *r = nullptr;
    }
    resumed(std::make_shared<const authz::Decision>(std::move(d)));
  }

  mutable base::Mutex mu_;
  mutable base::CondVar cv_;
  mutable std::vector<std::shared_ptr<authz::Later::Resumed>> waiting_ GUARDED_BY(mu_);
  mutable bool on_thread_ GUARDED_BY(mu_) = false;
  std::optional<authz::Decision> decided_ GUARDED_BY(mu_);
};

// A binding's write whose bind permission the authorizer is slow to decide
// holds no thread of its executor while it waits; the decision, or the
// request's end, brings the answer, with the texts of the waiting form.
TEST(LaterChecks, ABindingWriteWaitingOnTheAuthorizerHoldsNoThread) {
  server::storage::testing::EmbeddedStore hoard;
  ASSERT_TRUE(hoard.Started().ok()) << hoard.Started().message();
  auto master = request::WithUser(request::Context(), user::MakeInfo("root", "", std::vector<std::string>{"system:masters"}));
  auto frank = request::WithNamespace(
      request::WithUser(request::Context(), user::MakeInfo("frank", "", std::vector<std::string>{})), "ns");
  api::ClusterRole view;
  view.ObjectMeta.Name = "view";
  view.Rules = {{.Verbs = {"get"}, .APIGroups = {""}, .Resources = {"pods"}}};
  auto binding = [](const std::string& name) {
    api::RoleBinding b;
    b.ObjectMeta = {.Name = name, .Namespace = "ns"};
    b.RoleRef = {api::kGroupName, "ClusterRole", "view"};
    b.Subjects = {{"User", api::kGroupName, "erin", ""}};
    return runtime::MakeObject(b);
  };
  {
    auto seed = NewStorage(testing::StoreOptions(hoard.ClientURL()), nullptr);
    ASSERT_TRUE(seed.ok()) << seed.status().message();
    ASSERT_FALSE(seed->served.at("clusterroles")->Create(master, runtime::MakeObject(view), false).second);
    ASSERT_FALSE(seed->served.at("rolebindings")
                     ->Create(request::WithNamespace(master, "ns"), binding("stored"), false)
                     .second);
  }

  enum class End { kAllowed, kRefused, kRequestEnds };
  const std::string kRefusal =
      "\" is forbidden: attempt to grant extra privileges: "
      "[PolicyRule{Resources:[\"pods\"], APIGroups:[\"\"], Verbs:[\"get\"]}] user=&{frank  [] map[]} "
      "ownerrules=[] ruleResolutionErrors=[]";
  struct Case {
    const char* name;
    bool update;
    End end;
  };
  for (const Case& c : std::vector<Case>{{"made", false, End::kAllowed},
                                         {"refused", false, End::kRefused},
                                         {"ended", false, End::kRequestEnds},
                                         {"stored", true, End::kAllowed},
                                         {"stored", true, End::kRefused},
                                         {"stored", true, End::kRequestEnds}}) {
    SCOPED_TRACE(::testing::Message() << c.name << (c.update ? " update" : " create") << " " << static_cast<int>(c.end));
    auto held = std::make_shared<HeldAuthorizer>();
    auto s = NewStorage(testing::StoreOptions(hoard.ClientURL()), held);
    ASSERT_TRUE(s.ok()) << s.status().message();
    auto [ctx, cancel] = request::WithCancel(frank);
    auto then = std::make_shared<ThreadExecutor>();
    Answer<srest::ObjectResult> created;
    Answer<srest::UpdateResult> updated;
    auto obj = binding(c.name);
    obj->As<api::RoleBinding>()->ObjectMeta.Labels = {{"case", std::to_string(static_cast<int>(c.end))}};
    if (c.update) {
      s->served.at("rolebindings")
          ->UpdateAsync(ctx, c.name, srest::DefaultUpdatedObjectInfo(obj, &::unicorv::pkg::api::Scheme()), then,
                        updated.Take());
    } else {
      s->served.at("rolebindings")->CreateAsync(ctx, obj, false, then, created.Take());
    }
    ASSERT_FALSE(held->AskedOnThread()) << "the check waited for the authorizer on the calling thread";
    ASSERT_TRUE(held->Waiting());
    ASSERT_TRUE(then->IdleAfter(then->ran() - 1)) << "a task of the executor waits for the authorizer";
    EXPECT_FALSE(created.Given() || updated.Given()) << "answered before the authorizer decided";

    if (c.end == End::kRequestEnds) {
      cancel();
    } else {
      held->Decide(c.end == End::kAllowed ? authz::Decision::Allow() : authz::Decision::Deny());
    }
    Error err;
    if (c.update) {
      auto got = updated.Await();
      ASSERT_TRUE(got);
      err = got->err;
    } else {
      auto got = created.Await();
      ASSERT_TRUE(got);
      err = got->second;
    }
    cancel();
    ASSERT_TRUE(then->Settled());
    switch (c.end) {
      case End::kAllowed:
        EXPECT_FALSE(err) << err.Text();
        break;
      case End::kRefused:
        ASSERT_TRUE(apierrors::IsForbidden(err)) << err.Text();
        EXPECT_EQ(err.Text(), "rolebindings.rbac.authorization.cvz.internal \"" + std::string(c.name) + kRefusal);
        break;
      case End::kRequestEnds:
        EXPECT_TRUE(base::Is(err.ToStatus(), request::kCanceled)) << err.Text();
        break;
    }
    // What was written is what was checked, and only when allowed.
    auto [stored, get_err] = s->role_bindings->Get(request::WithNamespace(master, "ns"), c.name, {});
    const bool written = !get_err && stored->As<api::RoleBinding>()->ObjectMeta.Labels.contains("case") &&
                         stored->As<api::RoleBinding>()->ObjectMeta.Labels.at("case") ==
                             std::to_string(static_cast<int>(c.end));
    EXPECT_EQ(written, c.end == End::kAllowed);
  }
}

}  // namespace
}  // namespace unicorv::pkg::registry::rbac
