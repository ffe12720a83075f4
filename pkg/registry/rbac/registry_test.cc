#include "pkg/registry/rbac/registry.h"

#include <gtest/gtest.h>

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

// The served storages over one store. Bind permission: dave may "bind" the
// cluster role view in ns, and nothing else.
struct ServedRBAC : ::testing::Test {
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
    return s->Update(ctx, name, *srest::DefaultUpdatedObjectInfo(std::move(obj), &::unicorv::pkg::api::Scheme()));
  }
};

TEST_F(ServedRBAC, AnExplicitBindPermissionStandsInForHoldingTheRules) {
  // dave holds nothing, but may bind view in ns.
  auto dave = User("dave");
  EXPECT_FALSE(Served("rolebindings")->Create(As(dave, "ns"), runtime::MakeObject(RoleBindingTo("erin", "ns", "view")), false).second);
  auto [obj, err] = Served("rolebindings")->Create(As(dave, "other"), runtime::MakeObject(RoleBindingTo("erin", "other", "view")), false);
  ASSERT_TRUE(apierrors::IsForbidden(err)) << err.Text();
  EXPECT_TRUE(err.Text().starts_with("rolebindings.rbac.authorization.cvz.internal \"erin\" is forbidden: attempt to grant extra privileges:"))
      << err.Text();
  // Cluster-wide, the permission in ns does not count.
  EXPECT_TRUE(apierrors::IsForbidden(
      Served("clusterrolebindings")->Create(As(dave), runtime::MakeObject(Binding("erin", "view")), false).second));
}

TEST_F(ServedRBAC, UpdatesAreCheckedOnTheNewObject) {
  auto alice = User("alice"), bob = User("bob");
  // A PUT of a role that does not exist yet creates it, checked all the same.
  EXPECT_TRUE(apierrors::IsForbidden(Put(Served("clusterroles"), As(bob), "reader", runtime::MakeObject(Reader("reader"))).err));
  auto made = Put(Served("clusterroles"), As(alice), "reader", runtime::MakeObject(Reader("reader")));
  ASSERT_FALSE(made.err) << made.err.Text();
  EXPECT_TRUE(made.created);

  // A binding whose role reference stays is still weighed against what its
  // writer holds now.
  ASSERT_FALSE(Served("clusterrolebindings")->Create(As(alice), runtime::MakeObject(Binding("carol", "view")), false).second);
  auto relabelled = Binding("carol", "view");
  relabelled.ObjectMeta.Labels = {{"team", "a"}};
  EXPECT_FALSE(Put(Served("clusterrolebindings"), As(alice), "carol", runtime::MakeObject(relabelled)).err);
  relabelled.ObjectMeta.Labels = {{"team", "b"}};
  auto refused = Put(Served("clusterrolebindings"), As(bob), "carol", runtime::MakeObject(relabelled));
  ASSERT_TRUE(apierrors::IsForbidden(refused.err)) << refused.err.Text();
  EXPECT_TRUE(refused.err.Text().starts_with("clusterrolebindings.rbac.authorization.cvz.internal \"carol\" is forbidden:"))
      << refused.err.Text();
}

TEST_F(ServedRBAC, RefusalsNameWhatWasSent) {
  // The name is not generated before the check.
  api::ClusterRole unnamed = Reader("");
  unnamed.ObjectMeta.GenerateName = "reader-";
  auto [obj, err] = Served("clusterroles")->Create(As(User("bob")), runtime::MakeObject(unnamed), false);
  ASSERT_TRUE(apierrors::IsForbidden(err)) << err.Text();
  EXPECT_TRUE(err.Text().starts_with("clusterroles.rbac.authorization.cvz.internal \"\" is forbidden: ")) << err.Text();

  // No user: refused, whatever the rules.
  auto [anon, anon_err] = Served("clusterroles")->Create(request::Context(), runtime::MakeObject(api::ClusterRole{}), false);
  ASSERT_TRUE(apierrors::IsForbidden(anon_err)) << anon_err.Text();
  EXPECT_EQ(anon_err.Text(), "clusterroles.rbac.authorization.cvz.internal \"\" is forbidden: no user on context");
}

TEST_F(ServedRBAC, BindingRefusalsBeforeTheEscalationCheck) {
  auto bob = User("bob");
  // A role binding asked for outside any namespace is a bad request, even
  // from a master; an empty namespace that is present passes on.
  auto [o1, no_ns] = Served("rolebindings")->Create(As(bob), runtime::MakeObject(RoleBindingTo("erin", "", "view")), false);
  ASSERT_EQ(apierrors::ReasonForError(no_ns), "BadRequest") << no_ns.Text();
  EXPECT_EQ(no_ns.Text(), "namespace is required");
  auto [o2, empty_ns] = Served("rolebindings")->Create(request::WithNamespace(As(bob), ""),
                                                        runtime::MakeObject(RoleBindingTo("erin", "", "view")), false);
  EXPECT_TRUE(apierrors::IsForbidden(empty_ns)) << empty_ns.Text();

  // A binding to a missing role fails with the role store's own error, not
  // as an escalation; a master's is written all the same.
  auto [o3, missing] = Served("rolebindings")->Create(As(bob, "ns"), runtime::MakeObject(RoleBindingTo("erin", "ns", "gone")), false);
  ASSERT_TRUE(apierrors::IsNotFound(missing)) << missing.Text();
  EXPECT_EQ(missing.Text(), "clusterroles.rbac.authorization.cvz.internal \"gone\" not found");
  auto master_ns = request::WithNamespace(Master(), "ns");
  EXPECT_FALSE(Served("rolebindings")->Create(master_ns, runtime::MakeObject(RoleBindingTo("erin", "ns", "gone")), false).second);
}

// The kinds offer no fields to select on: every term compares against an
// empty value.
TEST_F(ServedRBAC, FieldSelectorsSeeEmptyFields) {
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

}  // namespace
}  // namespace unicorv::pkg::registry::rbac
