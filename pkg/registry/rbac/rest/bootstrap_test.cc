/*
 * Runs the start-up hook against an embedded store and checks what ends up stored, logged and
 * refused. The RBACStore fixture builds the registries and hands out options with a short
 * interval; a typical test runs a pass, changes the store as an administrator would, runs another
 * and compares. Two tests swap in hand-written modifiers to make the store fail on demand. Tests
 * that write as an ordinary user go through `storage.served`, where the escalation checks apply,
 * while the others use the stores directly.
 */
#include "pkg/registry/rbac/rest/bootstrap.h"

#include <gtest/gtest.h>

#include <future>
#include <set>

#include "base/testing/log_capture.h"
#include "machinery/api/errors/errors.h"
#include "machinery/runtime/serializer/codec_factory.h"
#include "pkg/api/install/install.h"
#include "pkg/api/register.h"
#include "pkg/apis/rbac/install/install.h"
#include "plugin/pkg/auth/authorizer/rbac/bootstrappolicy/policy.h"
#include "plugin/pkg/auth/authorizer/rbac/rbac.h"
#include "server/endpoints/request/context.h"
#include "server/registry/generic/storage_decorator.h"
#include "server/registry/rest/update.h"
#include "server/storage/storagebackend/config.h"
#include "pkg/registry/rbac/store_config_for_test.h"
#include "server/storage/testing/embedded_store.h"

namespace unicorv::pkg::registry::rbac::rest {
namespace {

namespace runtime = ::unicorv::machinery::runtime;
namespace request = ::unicorv::server::endpoints::request;
namespace apierrors = ::unicorv::machinery::api::errors;
namespace user = ::unicorv::server::authentication::user;
namespace policy = ::unicorv::plugin::pkg::auth::authorizer::rbac::bootstrappolicy;
namespace srest = ::unicorv::server::registry::rest;

// `hoard` is declared before `storage` so that it is destroyed after it: the registries never
// outlive the store they talk to.
struct RBACStore : ::testing::Test {
  server::storage::testing::EmbeddedStore hoard;
  Storage storage;
  std::set<std::string> namespaces;

  void SetUp() override {
    // A failed ASSERT in SetUp keeps the test body from running, so the tests may take `storage`
    // as filled.
    ASSERT_TRUE(hoard.Started().ok()) << hoard.Started().message();
    auto s = NewStorage(testing::StoreOptions(hoard.ClientURL()), nullptr);
    ASSERT_TRUE(s.ok()) << s.status().message();
    storage = std::move(s).value();
  }
  BootstrapOptions Bootstrap() {
    // Stands in for creating namespaces: it records the name and reports success. It captures
    // `this`, so the options must not be used after the fixture is gone.
    auto o = OptionsFor(storage, [this](const std::string& ns) {
      namespaces.insert(ns);
      return Error();
    });
    // Replaces the default of one second, so that tests which need several passes stay quick.
    o.interval = std::chrono::milliseconds(10);
    return o;
  }
  // `L` must be the list type of the store passed in, as the result is cast to it. An empty `ns`
  // lists without a namespace in the context.
  template <typename L>
  std::vector<std::string> Names(Store& s, const std::string& ns = "") {
    auto ctx = ns.empty() ? request::Context() : request::WithNamespace(request::Context(), ns);
    auto [obj, err] = s.List(ctx, nullptr);
    EXPECT_FALSE(err) << err.Text();
    std::vector<std::string> out;
    if (obj) {
      for (const auto& i : obj->As<L>()->Items) out.push_back(i.ObjectMeta.Name);
    }
    return out;
  }
  static request::Context As(user::InfoPtr u, const std::string& ns = "") {
    auto ctx = request::WithUser(request::Context(), std::move(u));
    return ns.empty() ? ctx : request::WithNamespace(ctx, ns);
  }
  static user::InfoPtr MasterUser() { return user::MakeInfo("root", "", std::vector<std::string>{"system:masters"}); }
  static request::Context Master() { return As(MasterUser()); }
};

bool Has(const std::vector<std::string>& names, const std::string& n) {
  return std::find(names.begin(), names.end(), n) != names.end();
}

TEST_F(RBACStore, BuiltInPolicyIsReconciledAndKeepsWhatAdministratorsAdd) {
  // The first pass needs no tick: the hook ends on a clock that never moves.
  base::clock::FakeClock still;
  auto o = Bootstrap();
  o.clock = &still;
  auto first = std::async(std::launch::async, [&] { return BootstrapRoles(o); });
  // The limit is real time, not the fake clock's. It is there to turn a hook that waits for a tick
  // into a failure instead of a hang.
  if (first.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    // Moves the fake clock past the time-out so that the hook can end; otherwise the get() below
    // would block for good.
    still.Step(o.timeout + o.interval);
    ADD_FAILURE() << "the first pass waited for a tick";
  }
  ASSERT_TRUE(first.get().ok());
  auto roles = Names<api::ClusterRoleList>(*storage.cluster_roles);
  auto bindings = Names<api::ClusterRoleBindingList>(*storage.cluster_role_bindings);
  // The sums are 39 cluster roles and 30 bindings, the controllers' share being added to the
  // general list. Exact counts also catch surplus objects, which the name checks below would miss.
  EXPECT_EQ(roles.size(), 17u + 22u);
  EXPECT_EQ(bindings.size(), 8u + 22u);
  for (const auto& r : policy::ClusterRoles()) EXPECT_TRUE(Has(roles, r.ObjectMeta.Name)) << r.ObjectMeta.Name;
  for (const auto& b : policy::ClusterRoleBindings()) EXPECT_TRUE(Has(bindings, b.ObjectMeta.Name)) << b.ObjectMeta.Name;
  EXPECT_EQ(Names<api::RoleList>(*storage.roles, "corv-system").size(), 6u);
  EXPECT_EQ(Names<api::RoleBindingList>(*storage.role_bindings, "corv-system").size(), 5u);
  EXPECT_EQ(Names<api::RoleList>(*storage.roles, "corv-public").size(), 1u);
  // The ensure function runs for each namespaced create; the set folds the repeats, leaving the
  // two namespaces written to.
  EXPECT_EQ(namespaces, (std::set<std::string>{"corv-public", "corv-system"}));

  // An administrator adds a rule to view, points system:node at view and
  // protects edit after taking its rules away.
  auto view_get = storage.cluster_roles->Get(Master(), "view", {});
  ASSERT_FALSE(view_get.second);
  // A copy, since it is modified before being sent back. It keeps the resource version just read,
  // which the update carries along.
  auto view = *view_get.first->As<api::ClusterRole>();
  const api::PolicyRule extra{.Verbs = {"get"}, .APIGroups = {""}, .Resources = {"secrets"}};
  view.Rules.push_back(extra);
  ASSERT_FALSE(storage.cluster_roles->Update(Master(), "view", *srest::DefaultUpdatedObjectInfo(runtime::MakeObject(view), &::unicorv::pkg::api::Scheme())).err);
  auto edit = *storage.cluster_roles->Get(Master(), "edit", {}).first->As<api::ClusterRole>();
  // With no rules left, edit lacks all of its built-in ones, so the next pass has something to
  // report as missing.
  edit.Rules.clear();
  edit.ObjectMeta.Annotations["rbac.authorization.corvane.internal/autoupdate"] = "false";
  ASSERT_FALSE(storage.cluster_roles->Update(Master(), "edit", *srest::DefaultUpdatedObjectInfo(runtime::MakeObject(edit), &::unicorv::pkg::api::Scheme())).err);
  auto node_binding = *storage.cluster_role_bindings->Get(Master(), "system:node", {}).first->As<api::ClusterRoleBinding>();
  // Two UIDs are kept, this one and the administrator's below, to show later that the hook's
  // binding is a third object and neither of these.
  const std::string old_uid = node_binding.ObjectMeta.UID;
  // The role reference cannot be changed through the API: delete and create.
  ASSERT_FALSE(storage.cluster_role_bindings->Delete(Master(), "system:node", nullptr).err);
  node_binding.RoleRef.Name = "view";
  // The copy still carries the version of the deleted binding, which has no place in a create.
  node_binding.ObjectMeta.ResourceVersion.clear();
  ASSERT_FALSE(storage.cluster_role_bindings->Create(Master(), runtime::MakeObject(node_binding), false).second);
  const std::string admin_uid = storage.cluster_role_bindings->Get(Master(), "system:node", {}).first->As<api::ClusterRoleBinding>()->ObjectMeta.UID;

  // Capturing starts after the first pass, so the many creation lines stay out of the counts
  // below.
  base::testing::LogCapture log;
  ASSERT_TRUE(BootstrapRoles(Bootstrap()).ok());
  // The protected role is named with what it lacks; the re-pointed binding
  // is told as recreated; a role that lacks nothing is not mentioned.
  const std::string group = api::kGroupName;
  const std::string skipped = "skipped reconcile-protected clusterrole." + group + "/edit with missing permissions: [";
  int skipped_lines = 0, view_lines = 0;
  for (const auto& line : log.Lines()) {
    // The prefix ends in "[", so an empty list would make the line just one character longer, for
    // the "]". Asking for more than that proves that rules are named.
    if (line.starts_with(skipped) && line.ends_with("]") && line.size() > skipped.size() + 1) ++skipped_lines;
    if (line.find("clusterrole." + group + "/view") != std::string::npos) ++view_lines;
  }
  EXPECT_EQ(skipped_lines, 1);
  EXPECT_EQ(view_lines, 0);
  EXPECT_TRUE(log.Has("recreated clusterrolebinding." + group + "/system:node"));
  view = *storage.cluster_roles->Get(Master(), "view", {}).first->As<api::ClusterRole>();
  // The administrator's extra rule has survived: reconciling adds what is missing and does not
  // trim the rest.
  EXPECT_NE(std::find(view.Rules.begin(), view.Rules.end(), extra), view.Rules.end());
  edit = *storage.cluster_roles->Get(Master(), "edit", {}).first->As<api::ClusterRole>();
  // Still empty, so the skip was real and not just logged.
  EXPECT_TRUE(edit.Rules.empty());
  // Replaced in one write: a new object under the same name.
  auto replaced = *storage.cluster_role_bindings->Get(Master(), "system:node", {}).first->As<api::ClusterRoleBinding>();
  EXPECT_EQ(replaced.RoleRef.Name, "system:node");
  EXPECT_NE(replaced.ObjectMeta.UID, admin_uid);
  EXPECT_NE(replaced.ObjectMeta.UID, old_uid);
}

// Calls Replace directly, as the race it guards against is hard to bring about through the hook.
TEST_F(RBACStore, ReplaceRefusesABindingReplacedMeanwhile) {
  ASSERT_TRUE(BootstrapRoles(Bootstrap()).ok());
  auto writer = NewClusterRoleBindingModifier(storage.cluster_role_bindings);
  auto [stored, err] = writer->Get("", "system:node");
  ASSERT_FALSE(err);
  // `b` still has the stored UID and version, which Replace clears itself; `stored` is kept for
  // its UID in the second attempt.
  reconciliation::Binding b = stored;
  b.role_ref.Name = "view";
  auto r = writer->Replace(b, "some-other-uid");
  EXPECT_TRUE(apierrors::IsConflict(r.second)) << r.second.Text();
  // The refused call must also have left the stored role reference alone, not just returned an
  // error.
  EXPECT_EQ(writer->Get("", "system:node").first.role_ref.Name, "system:node");
  r = writer->Replace(b, stored.meta.UID);
  ASSERT_FALSE(r.second) << r.second.Text();
  EXPECT_EQ(writer->Get("", "system:node").first.role_ref.Name, "view");
}

// What the hook writes is told in the log, one line per object: a
// namespaced role's creation line ends in a blank, a cluster role's not.
TEST_F(RBACStore, CreationsAreLoggedPerObject) {
  base::testing::LogCapture log;
  ASSERT_TRUE(BootstrapRoles(Bootstrap()).ok());
  const std::string group = api::kGroupName;
  EXPECT_TRUE(log.Has("created clusterrole." + group + "/view"));
  EXPECT_TRUE(log.Has("created clusterrolebinding." + group + "/system:node"));
  for (const auto& [ns, roles] : policy::BootstrapNamespaceRoles()) {
    for (const auto& r : roles) {
      // The trailing blank is part of the expected text. Trimming it here or in ReconcileRole
      // breaks what log readers match.
      EXPECT_TRUE(log.Has("created role." + group + "/" + r.ObjectMeta.Name + " in " + ns + " ")) << r.ObjectMeta.Name;
    }
  }
  for (const auto& [ns, bindings] : policy::BootstrapNamespaceRoleBindings()) {
    for (const auto& b : bindings) {
      // Role bindings have no such blank, although they are namespaced too.
      EXPECT_TRUE(log.Has("created rolebinding." + group + "/" + b.ObjectMeta.Name + " in " + ns)) << b.ObjectMeta.Name;
    }
  }
}

TEST_F(RBACStore, EscalatingWritesAreRefused) {
  auto alice = user::MakeInfo("alice", "", std::vector<std::string>{});
  // alice administers ns through a role binding.
  api::Role ns_admin;
  ns_admin.ObjectMeta = {.Name = "ns-admin", .Namespace = "ns"};
  ns_admin.Rules = {{.Verbs = {"*"}, .APIGroups = {"*"}, .Resources = {"*"}}};
  // Set up as a member of system:masters, because alice could not grant herself these rights
  // through the served stores.
  ASSERT_FALSE(storage.served["roles"]->Create(As(MasterUser(), "ns"), runtime::MakeObject(ns_admin), false).second);
  api::RoleBinding rb;
  rb.ObjectMeta = {.Name = "alice", .Namespace = "ns"};
  rb.RoleRef = {api::kGroupName, "Role", "ns-admin"};
  rb.Subjects = {{"User", api::kGroupName, "alice", ""}};
  ASSERT_FALSE(storage.served["rolebindings"]->Create(As(MasterUser(), "ns"), runtime::MakeObject(rb), false).second);

  // Within what she holds: allowed; a cluster role with the same rules is
  // weighed against cluster bindings only: refused.
  api::Role reader;
  reader.ObjectMeta = {.Name = "reader", .Namespace = "ns"};
  reader.Rules = {{.Verbs = {"get"}, .APIGroups = {""}, .Resources = {"pods"}}};
  // Getting pods in ns is covered by the "*" rule of ns-admin, so nothing extra would be granted.
  EXPECT_FALSE(storage.served["roles"]->Create(As(alice, "ns"), runtime::MakeObject(reader), false).second);
  api::ClusterRole cr;
  cr.ObjectMeta.Name = "reader";
  cr.Rules = reader.Rules;
  // Alice holds "*" through a role binding in ns alone, which does not count for a cluster-wide
  // object, even with the same single rule.
  auto [obj, err] = storage.served["clusterroles"]->Create(As(alice), runtime::MakeObject(cr), false);
  ASSERT_TRUE(apierrors::IsForbidden(err)) << err.Text();
  EXPECT_TRUE(err.Text().starts_with("clusterroles.rbac.authorization.cvz.internal \"reader\" is forbidden: attempt to grant extra privileges:"))
      << err.Text();
  // The master's create shows that the object itself was valid. It also stores the cluster role
  // that the bindings below refer to.
  EXPECT_FALSE(storage.served["clusterroles"]->Create(Master(), runtime::MakeObject(cr), false).second);

  // A binding to a cluster role she does not hold is refused, also as an
  // update; a binding to a missing role is the role's NotFound.
  api::RoleBinding bind_cr;
  bind_cr.ObjectMeta = {.Name = "bob", .Namespace = "other"};
  bind_cr.RoleRef = {api::kGroupName, "ClusterRole", "reader"};
  bind_cr.Subjects = {{"User", api::kGroupName, "bob", ""}};
  EXPECT_TRUE(apierrors::IsForbidden(storage.served["rolebindings"]->Create(As(alice, "other"), runtime::MakeObject(bind_cr), false).second));
  // The create above was refused, so no "bob" exists in other. The update must still answer
  // Forbidden, or it would be a way round the check on create.
  EXPECT_TRUE(apierrors::IsForbidden(
      storage.served["rolebindings"]
          ->Update(As(alice, "other"), "bob", *srest::DefaultUpdatedObjectInfo(runtime::MakeObject(bind_cr), &::unicorv::pkg::api::Scheme()))
          .err));
  // The same binding passes in ns, where alice already holds everything that reader grants.
  bind_cr.ObjectMeta.Namespace = "ns";
  EXPECT_FALSE(storage.served["rolebindings"]->Create(As(alice, "ns"), runtime::MakeObject(bind_cr), false).second);
  api::RoleBinding missing = bind_cr;
  missing.ObjectMeta.Name = "missing";
  missing.RoleRef.Name = "gone";
  EXPECT_TRUE(apierrors::IsNotFound(storage.served["rolebindings"]->Create(As(alice, "ns"), runtime::MakeObject(missing), false).second));
  // The context has no namespace here although the object names one; the answer is BadRequest, not
  // the role's NotFound.
  EXPECT_EQ(apierrors::ReasonForError(storage.served["rolebindings"]->Create(As(alice), runtime::MakeObject(missing), false).second),
            apierrors::kReasonBadRequest);

  // The authorizer over the same stores grants exactly the bindings.
  auto authorizer = plugin::pkg::auth::authorizer::rbac::New(storage.resolver);
  server::authorization::authorizer::AttributesRecord a;
  a.User = user::MakeInfo("bob", "", std::vector<std::string>{});
  a.Verb = "get";
  a.Resource = "pods";
  a.Namespace = "ns";
  a.ResourceRequest = true;
  // Allowed through the binding alice made in ns: bob is its subject, and reader grants get on
  // pods.
  EXPECT_TRUE(authorizer->Authorize({}, a).allowed);
  a.Verb = "delete";
  EXPECT_FALSE(authorizer->Authorize({}, a).allowed);
  // The verb is put back so that the namespace is the one difference from the allowed request. The
  // binding in other was refused, so bob has nothing there.
  a.Verb = "get";
  a.Namespace = "other";
  EXPECT_FALSE(authorizer->Authorize({}, a).allowed);
}

// A node group granted before the node authorizer came in loses the grant
// once the node-binding filter is installed.
TEST_F(RBACStore, NodeGroupIsTakenOffTheNodeBindingUnderTheNodeMode) {
  ASSERT_TRUE(BootstrapRoles(Bootstrap()).ok());
  auto before = *storage.cluster_role_bindings->Get(Master(), "system:node", {}).first->As<api::ClusterRoleBinding>();
  const api::Subject nodes{"Group", api::kGroupName, "system:nodes", ""};
  // Without this check the test could pass on a binding that never had the group.
  ASSERT_NE(std::find(before.Subjects.begin(), before.Subjects.end(), nodes), before.Subjects.end());
  // The filter is registered with the policy and not with the options, so the next pass picks it
  // up from an unchanged Bootstrap().
  policy::AppendBindingFilter(policy::NodesGroupBindingFilter);
  ASSERT_TRUE(BootstrapRoles(Bootstrap()).ok());
  auto after = *storage.cluster_role_bindings->Get(Master(), "system:node", {}).first->As<api::ClusterRoleBinding>();
  // The reconcile step alone would have left the group as a surplus subject; its absence shows
  // that DropSubjects ran.
  EXPECT_EQ(std::find(after.Subjects.begin(), after.Subjects.end(), nodes), after.Subjects.end());
  // The binding was edited and still points at its role.
  EXPECT_EQ(after.RoleRef.Name, "system:node");
}

// A store that never answers fails the hook once the time is up.
TEST(BootstrapHook, FailsWhenTheStoreNeverAnswers) {
  // Get fails with something other than NotFound, so the pass ends at its first read. Create and
  // Update are there just to complete the interface and are not reached.
  struct Writers final : reconciliation::RuleOwnerModifier {
    std::pair<reconciliation::RuleOwner, Error> Get(const std::string&, const std::string&) const override {
      return {{}, apierrors::ToError(apierrors::NewServiceUnavailable("store down"))};
    }
    std::pair<reconciliation::RuleOwner, Error> Create(const reconciliation::RuleOwner&) const override { return {}; }
    std::pair<reconciliation::RuleOwner, Error> Update(const reconciliation::RuleOwner&) const override { return {}; }
  };
  BootstrapOptions o;
  // The binding modifiers stay null. That works because the pass returns before it uses them; a
  // Get that succeeded or said NotFound would lead to a null dereference.
  o.cluster_roles = o.roles = std::make_shared<Writers>();
  o.interval = std::chrono::milliseconds(5);
  o.timeout = std::chrono::milliseconds(50);
  base::Status st = BootstrapRoles(o);
  ASSERT_FALSE(st.ok());
  // A prefix is compared because the error of the last pass follows it in the message.
  EXPECT_TRUE(st.message().starts_with("unable to initialize roles: timed out waiting for the condition")) << st.message();
}

// The store answers, but one object can never be written: the hook does not
// report success.
TEST_F(RBACStore, AnObjectThatCannotBeReconciledFailsTheHook) {
  // Wraps the real modifier and refuses one create, so that reads and all other writes still reach
  // the store.
  struct Refusing final : reconciliation::RuleOwnerModifier {
    std::shared_ptr<const reconciliation::RuleOwnerModifier> inner;
    std::pair<reconciliation::RuleOwner, Error> Get(const std::string& ns, const std::string& n) const override {
      return inner->Get(ns, n);
    }
    std::pair<reconciliation::RuleOwner, Error> Create(const reconciliation::RuleOwner& r) const override {
      // BadRequest is not a Conflict, so it is not retried within the pass; "view" fails once per
      // pass until the time is up.
      if (r.meta.Name == "view") return {{}, apierrors::ToError(apierrors::NewBadRequest("refused"))};
      return inner->Create(r);
    }
    std::pair<reconciliation::RuleOwner, Error> Update(const reconciliation::RuleOwner& r) const override {
      return inner->Update(r);
    }
  };
  auto o = Bootstrap();
  auto refusing = std::make_shared<Refusing>();
  // The real modifier must be saved before `o.cluster_roles` is overwritten, or the wrapper would
  // have nothing to forward to.
  refusing->inner = o.cluster_roles;
  o.cluster_roles = refusing;
  // Leaves room for several passes at the 10 ms interval while keeping the certain failure short.
  o.timeout = std::chrono::milliseconds(300);
  base::Status st = BootstrapRoles(o);
  ASSERT_FALSE(st.ok());
  // The refusal has to travel from the single write through the pass's combined error into the
  // hook's final message.
  EXPECT_NE(st.message().find("refused"), std::string::npos) << st.message();
  // Everything else was written.
  EXPECT_EQ(Names<api::ClusterRoleList>(*storage.cluster_roles).size(), 17u + 22u - 1u);
}

}  // namespace
}  // namespace unicorv::pkg::registry::rbac::rest
