/*
 * Tests rule breakdown and coverage, the resolver's walk, and the escalation and bind checks built
 * on them. Policies are held in StaticRoles and read through a real DefaultRuleResolver, with
 * FailingLists put in one slot where a list has to fail. The Escalation fixture supplies a small
 * policy and contexts for the user checks. Several tests compare whole messages, so a change to
 * the format of users, rules or errors shows up here.
 */
#include <gtest/gtest.h>

#include "machinery/api/errors/errors.h"
#include "pkg/registry/rbac/validation/escalation.h"
#include "pkg/registry/rbac/validation/policy_comparator.h"
#include "machinery/util/runtime/runtime.h"
#include "server/authorization/authorizerfactory/builtin.h"

namespace unicorv::pkg::registry::rbac::validation {
namespace {

namespace user = ::unicorv::server::authentication::user;
namespace request = ::unicorv::server::endpoints::request;
namespace apierrors = ::unicorv::machinery::api::errors;

using R = api::PolicyRule;

// Verbs vary fastest, then resources, so both verbs on pods come before those on services. The URL
// pieces follow and reuse the same verbs without groups or resources.
TEST(BreakdownRule, OrderGroupsResourcesVerbsThenURLs) {
  auto out = BreakdownRule({.Verbs = {"get", "list"}, .APIGroups = {""}, .Resources = {"pods", "services"},
                            .NonResourceURLs = {"/x"}});
  std::vector<R> want = {
      {.Verbs = {"get"}, .APIGroups = {""}, .Resources = {"pods"}},
      {.Verbs = {"list"}, .APIGroups = {""}, .Resources = {"pods"}},
      {.Verbs = {"get"}, .APIGroups = {""}, .Resources = {"services"}},
      {.Verbs = {"list"}, .APIGroups = {""}, .Resources = {"services"}},
      {.Verbs = {"get"}, .NonResourceURLs = {"/x"}},
      {.Verbs = {"list"}, .NonResourceURLs = {"/x"}},
  };
  EXPECT_EQ(out, want);
  // Resource pieces come from nested loops over groups, resources and verbs; with no group the
  // inner loops never run.
  EXPECT_TRUE(BreakdownRule({.Verbs = {"get"}, .Resources = {"pods"}}).empty());
}

TEST(Covers, Table) {
  // Has stars for resources but no URLs, while all_urls is the reverse. The table uses the pair to
  // show that neither kind of star reaches over to the other.
  const R all_resources{.Verbs = {"*"}, .APIGroups = {"*"}, .Resources = {"*"}};
  const R all_urls{.Verbs = {"*"}, .NonResourceURLs = {"*"}};
  const R res_get{.Verbs = {"get"}, .APIGroups = {""}, .Resources = {"pods"}};
  // A subresource is matched as a plain string, so "pods/log" is a different resource from "pods".
  const R res_get_log{.Verbs = {"get"}, .APIGroups = {""}, .Resources = {"pods/log"}};
  const R named_a{.Verbs = {"get"}, .APIGroups = {""}, .Resources = {"pods"}, .ResourceNames = {"a"}};
  // Splits into one piece for "a" and one for "b"; the unnamed owner res_get covers both.
  const R named_ab{.Verbs = {"get"}, .APIGroups = {""}, .Resources = {"pods"}, .ResourceNames = {"a", "b"}};
  const R url_api{.Verbs = {"get"}, .NonResourceURLs = {"/api"}};
  const R url_api_x{.Verbs = {"get"}, .NonResourceURLs = {"/api/x"}};
  const R url_apis{.Verbs = {"get"}, .NonResourceURLs = {"/apis"}};
  // The slash stays in the prefix here, so "/api" itself is outside it. The next owner, "/api*",
  // leaves the prefix "/api" and so reaches "/apis" too.
  const R owner_api_slash{.Verbs = {"get"}, .NonResourceURLs = {"/api/*"}};
  const R owner_api_star{.Verbs = {"get"}, .NonResourceURLs = {"/api*"}};
  const R no_groups{.Verbs = {"get"}, .Resources = {"pods"}};
  struct Case {
    const char* what;
    std::vector<R> owner, servant;
    bool want;
  } cases[] = {
      {"star covers resources", {all_resources}, {res_get, res_get_log, named_a}, true},
      {"star resources cover no URL", {all_resources}, {url_api}, false},
      {"star URL covers URLs", {all_urls}, {url_api, url_apis}, true},
      {"star URL covers no resource", {all_urls}, {res_get}, false},
      {"pods does not cover pods/log", {res_get}, {res_get_log}, false},
      {"named owner covers its name", {named_a}, {named_a}, true},
      {"named owner does not cover unnamed", {named_a}, {res_get}, false},
      {"unnamed owner covers names", {res_get}, {named_ab}, true},
      {"/api/* covers /api/x", {owner_api_slash}, {url_api_x}, true},
      {"/api/* does not cover /api", {owner_api_slash}, {url_api}, false},
      {"/api* covers /apis", {owner_api_star}, {url_apis}, true},
      {"a rule without groups is covered by nothing", {}, {no_groups}, true},
      {"empty servant", {}, {}, true},
  };
  // The row's text is streamed into the failure message, since the line number is the same for all
  // rows.
  for (const auto& c : cases) EXPECT_EQ(Covers(c.owner, c.servant).first, c.want) << c.what;

  // The owner holds get but not delete, so only the delete piece comes back, not the whole servant
  // rule.
  auto [ok, missing] = Covers({res_get}, {{.Verbs = {"get", "delete"}, .APIGroups = {""}, .Resources = {"pods"}}});
  EXPECT_FALSE(ok);
  EXPECT_EQ(missing, (std::vector<R>{{.Verbs = {"delete"}, .APIGroups = {""}, .Resources = {"pods"}}}));
}

// Listers that fail, to drive the walk's error branches.
struct FailingLists final : RoleBindingLister, ClusterRoleBindingLister {
  std::pair<std::vector<Ref<api::RoleBinding>>, Error> ListRoleBindings(const std::string&) const override {
    return {{}, base::Unavailable("role bindings unavailable")};
  }
  std::pair<std::vector<Ref<api::ClusterRoleBinding>>, Error> ListClusterRoleBindings() const override {
    return {{}, base::Unavailable("cluster role bindings unavailable")};
  }
};

// Cluster role bindings come first, duplicates are kept, a failed list of
// cluster role bindings does not hide the namespace's role bindings unless
// the visitor stops, and a failed list of role bindings is reported.
TEST(VisitRulesFor, OrderDuplicatesAndListFailures) {
  const R get_pods{.Verbs = {"get"}, .APIGroups = {""}, .Resources = {"pods"}};
  const R list_pods{.Verbs = {"list"}, .APIGroups = {""}, .Resources = {"pods"}};
  // One value backs every resolver below. All objects are added before the first walk.
  auto s = std::make_shared<StaticRoles>();
  api::ClusterRole cr;
  cr.ObjectMeta.Name = "reader";
  cr.Rules = {get_pods};
  s->cluster_roles.push_back(cr);
  api::Role role;
  role.ObjectMeta = {.Name = "lister", .Namespace = "ns"};
  // Repeats get_pods, which alice also gets from the cluster role, so that a walk meets the same
  // rule twice.
  role.Rules = {list_pods, get_pods};
  s->roles.push_back(role);
  api::ClusterRoleBinding crb;
  crb.ObjectMeta.Name = "alice-reads";
  crb.RoleRef = {api::kGroupName, "ClusterRole", "reader"};
  crb.Subjects = {{"User", "", "alice", ""}};
  s->cluster_role_bindings.push_back(crb);
  api::RoleBinding rb;
  // The binding and the role share the namespace "ns"; GetRole looks in the binding's namespace
  // and would not find the role elsewhere.
  rb.ObjectMeta = {.Name = "alice-lists", .Namespace = "ns"};
  rb.RoleRef = {api::kGroupName, "Role", "lister"};
  rb.Subjects = {{"User", "", "alice", ""}};
  s->role_bindings.push_back(rb);
  auto alice = user::MakeInfo("alice", "", std::vector<std::string>{});

  auto [rules, err] = NewStaticResolver(s)->RulesFor(alice, "ns");
  EXPECT_FALSE(err);
  // The first get_pods comes from the cluster role binding; list_pods and the second get_pods come
  // from the role, in the order the role lists them.
  EXPECT_EQ(rules, (std::vector<R>{get_pods, list_pods, get_pods}));

  auto failing = std::make_shared<FailingLists>();
  // Only the cluster role binding list fails; role bindings and both kinds of role still come from
  // the working value.
  DefaultRuleResolver no_cluster_list(s, s, s, failing);
  std::tie(rules, err) = no_cluster_list.RulesFor(alice, "ns");
  EXPECT_EQ(rules, (std::vector<R>{list_pods, get_pods}));
  // An aggregate of one error reads as that error's own text.
  EXPECT_EQ(err.Text(), "cluster role bindings unavailable");

  int visits = 0;
  // Here the visitor refuses to go on, unlike the one inside RulesFor, which takes every error and
  // continues.
  no_cluster_list.VisitRulesFor(alice, "ns", [&](const R*, const Error&) {
    ++visits;
    return false;
  });
  EXPECT_EQ(visits, 1) << "a visitor that stops on the list error sees nothing after it";

  // Now the role binding list fails. It is read second, so the cluster role's rule has already
  // been collected.
  DefaultRuleResolver no_role_list(s, failing, s, s);
  std::tie(rules, err) = no_role_list.RulesFor(alice, "ns");
  EXPECT_EQ(rules, (std::vector<R>{get_pods}));
  EXPECT_EQ(err.Text(), "role bindings unavailable");
  // A cluster-wide walk never lists role bindings.
  std::tie(rules, err) = no_role_list.RulesFor(alice, "");
  // The error from the walk before is overwritten by the null one of this walk.
  EXPECT_FALSE(err);
  EXPECT_EQ(rules, (std::vector<R>{get_pods}));
}

// alice holds get on pods in ns through a role binding; carol is a master.
struct Escalation : ::testing::Test {
  // The test framework builds a new fixture for each test, so a test may add to this policy
  // without affecting the others.
  std::shared_ptr<StaticRoles> roles = std::make_shared<StaticRoles>();
  void SetUp() override {
    api::Role r;
    r.ObjectMeta = {.Name = "pod-reader", .Namespace = "ns"};
    r.Rules = {{.Verbs = {"get"}, .APIGroups = {""}, .Resources = {"pods"}}};
    roles->roles.push_back(r);
    api::RoleBinding b;
    b.ObjectMeta = {.Name = "alice", .Namespace = "ns"};
    b.RoleRef = {api::kGroupName, "Role", "pod-reader"};
    b.Subjects = {{"User", "", "alice", ""}};
    roles->role_bindings.push_back(b);
  }
  // Builds a context with both values set. An empty namespace stands for a cluster-wide request.
  request::Context As(user::InfoPtr u, std::string ns) {
    return request::WithNamespace(request::WithUser(request::Context(), std::move(u)), std::move(ns));
  }
};

TEST_F(Escalation, OnlyHeldRulesMayBeGranted) {
  auto resolver = NewStaticResolver(roles);
  auto alice = user::MakeInfo("alice", "u1", std::vector<std::string>{"dev"});
  // A null error converts to false, so EXPECT_FALSE means the grant is accepted.
  EXPECT_FALSE(ConfirmNoEscalation(As(alice, "ns"), *resolver, {{.Verbs = {"get"}, .APIGroups = {""}, .Resources = {"pods"}}}));
  // The same rules cluster-wide: role bindings do not count.
  Error err = ConfirmNoEscalation(As(alice, ""), *resolver, {{.Verbs = {"get"}, .APIGroups = {""}, .Resources = {"pods"}}});
  ASSERT_TRUE(err);
  // The type matters as well as the failure: the refusal must be recognisable as an Unauthorized
  // status error.
  EXPECT_TRUE(apierrors::IsUnauthorized(err));

  auto nobody = user::MakeInfo("nobody", "", std::vector<std::string>{});
  err = ConfirmNoEscalation(As(nobody, "ns"), *resolver, {{.Verbs = {"delete"}, .APIGroups = {""}, .Resources = {"pods"}}});
  // The two spaces after the name surround an empty uid. No binding names this user, so the owner
  // rules are empty, and no error is listed because nothing failed to resolve.
  EXPECT_EQ(err.Text(),
            "attempt to grant extra privileges: [PolicyRule{Resources:[\"pods\"], APIGroups:[\"\"], "
            "Verbs:[\"delete\"]}] user=&{nobody  [] map[]} ownerrules=[] ruleResolutionErrors=[]");

  // The user is checked before coverage, so even an empty rule list, which needs no permission, is
  // refused without one.
  EXPECT_EQ(ConfirmNoEscalation(request::Context(), *resolver, {}).Text(), "no user on context");
}

TEST_F(Escalation, MastersAndBindPermission) {
  EXPECT_TRUE(EscalationAllowed(As(user::MakeInfo("carol", "", std::vector<std::string>{"system:masters"}), "")));
  // Membership is read from the groups; a user who merely has the group's name as user name
  // doesn't qualify.
  EXPECT_FALSE(EscalationAllowed(As(user::MakeInfo("system:masters", "", std::vector<std::string>{}), "")));
  EXPECT_FALSE(EscalationAllowed(request::Context()));

  auto dave = user::MakeInfo("dave", "", std::vector<std::string>{});
  auto allow = server::authorization::authorizerfactory::NewAlwaysAllowAuthorizer();
  auto deny = server::authorization::authorizerfactory::NewAlwaysDenyAuthorizer();
  const api::RoleRef view{api::kGroupName, "ClusterRole", "view"};
  EXPECT_TRUE(BindingAuthorized(As(dave, "ns"), view, "ns", allow.get()));
  EXPECT_FALSE(BindingAuthorized(As(dave, "ns"), view, "ns", deny.get()));
  // Without an authorizer nobody can grant the bind, so the answer is no.
  EXPECT_FALSE(BindingAuthorized(As(dave, "ns"), view, "ns", nullptr));
  // The authorizer would allow anything, so the refusal comes from the unsupported kind.
  EXPECT_FALSE(BindingAuthorized(As(dave, "ns"), {api::kGroupName, "Group", "x"}, "ns", allow.get()));
  // The missing user is likewise refused ahead of an authorizer that says yes.
  EXPECT_FALSE(BindingAuthorized(request::Context(), view, "ns", allow.get()));
}

// The resolution errors of the writer's own rules do not fail the check;
// they are shown in the refusal, beside the rules that were found.
TEST_F(Escalation, ResolutionErrorsShrinkTheWritersRulesAndAreShown) {
  // Refers to a cluster role that the fixture doesn't hold. Resolving it gives a not-found error,
  // while alice's role binding in "ns" stays intact.
  api::ClusterRoleBinding b;
  b.ObjectMeta.Name = "alice-gone";
  b.RoleRef = {api::kGroupName, "ClusterRole", "gone"};
  b.Subjects = {{"User", "", "alice", ""}};
  roles->cluster_role_bindings.push_back(b);
  auto resolver = NewStaticResolver(roles);
  auto alice = user::MakeInfo("alice", "u1", std::vector<std::string>{"dev"});
  // The get rule still comes from the role binding, so the broken binding doesn't block a grant
  // that alice can cover.
  EXPECT_FALSE(ConfirmNoEscalation(As(alice, "ns"), *resolver, {{.Verbs = {"get"}, .APIGroups = {""}, .Resources = {"pods"}}}));
  // Nothing alice holds includes list, so this is refused, and the message carries the get rule
  // that was found beside the error for "gone".
  Error err = ConfirmNoEscalation(As(alice, "ns"), *resolver, {{.Verbs = {"list"}, .APIGroups = {""}, .Resources = {"pods"}}});
  EXPECT_EQ(err.Text(),
            "attempt to grant extra privileges: [PolicyRule{Resources:[\"pods\"], APIGroups:[\"\"], Verbs:[\"list\"]}] "
            "user=&{alice u1 [dev] map[]} ownerrules=[PolicyRule{Resources:[\"pods\"], APIGroups:[\"\"], "
            "Verbs:[\"get\"]}] ruleResolutionErrors=[clusterrole.rbac.authorization.cvz.internal \"gone\" not found]");
}

// The bind check asks exactly for "bind" on the referenced role, in the
// binding's namespace; the answer counts even when the authorizer also
// reports an error, which goes to the error handler.
TEST_F(Escalation, BindCheckAsksForBindOnTheReferencedRole) {
  // Records every attribute of one authorizer call, so the comparison also catches a value that
  // should have stayed empty. The defaulted equality lets whole vectors be compared.
  struct Asked {
    std::string verb, ns, group, version, resource, subresource, name, path, user;
    bool resource_request = false;
    bool operator==(const Asked&) const = default;
  };
  std::vector<Asked> asked;
  // Captured by reference and OK at first; setting it later makes the same authorizer return an
  // error along with its yes.
  base::Status fail;
  auto authorizer = server::authorization::authorizer::MakeAuthorizerFunc(
      [&](const request::Context&, const server::authorization::authorizer::Attributes& a) {
        asked.push_back({a.GetVerb(), a.GetNamespace(), a.GetAPIGroup(), a.GetAPIVersion(), a.GetResource(),
                         a.GetSubresource(), a.GetName(), a.GetPath(), a.GetUser() ? a.GetUser()->GetName() : "",
                         a.IsResourceRequest()});
        return server::authorization::authorizer::Decision{true, "", fail};
      });
  auto dave = user::MakeInfo("dave", "", std::vector<std::string>{});
  EXPECT_TRUE(BindingAuthorized(As(dave, "ns"), {api::kGroupName, "ClusterRole", "view"}, "ns", authorizer.get()));
  // The context says "ns" but the binding namespace passed is empty, and the empty one must reach
  // the authorizer.
  EXPECT_TRUE(BindingAuthorized(As(dave, "ns"), {api::kGroupName, "Role", "reader"}, "", authorizer.get()));
  // Version, subresource and path stay empty because the bind check doesn't set them. The kinds
  // appear as "clusterroles" and "roles".
  EXPECT_EQ(asked, (std::vector<Asked>{
                       {"bind", "ns", api::kGroupName, "", "clusterroles", "", "view", "", "dave", true},
                       {"bind", "", api::kGroupName, "", "roles", "", "reader", "", "dave", true},
                   }));

  namespace runtime = ::unicorv::machinery::util::runtime;
  // Takes a copy of the handler list, which is shared state outside this test, so that it can be
  // put back.
  auto saved = runtime::ErrorHandlers();
  std::vector<std::string> reported;
  runtime::ErrorHandlers() = {
      [&](const base::Status& s, const runtime::SourceLocation&) { reported.emplace_back(s.message()); }};
  fail = base::Unavailable("webhook down");
  const bool allowed = BindingAuthorized(As(dave, "ns"), {api::kGroupName, "ClusterRole", "view"}, "ns", authorizer.get());
  // Restored before the assertions: the temporary handler refers to a local vector, and a failing
  // ASSERT_EQ would leave the test at once with that handler still installed.
  runtime::ErrorHandlers() = saved;
  EXPECT_TRUE(allowed);
  // ASSERT rather than EXPECT, because the next check indexes the first element and must not run
  // on an empty vector.
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_EQ(reported[0],
            "error authorizing user &{dave  [] map[]} to bind {APIGroup:rbac.authorization.cvz.internal "
            "Kind:ClusterRole Name:view} in namespace ns: webhook down");
}

}  // namespace
}  // namespace unicorv::pkg::registry::rbac::validation
