/*
 * Tests the authorizer at three levels: single rules through RuleAllows, whole decisions through a
 * resolver over in-memory roles, and the matching of subjects to users. Res and Path build the
 * requests; Fixture holds the roles and bindings, and its Ask joins them with a user and returns
 * the decision. The log test adds LogCapture, which changes the process-wide verbosity and logger
 * and puts them back when it ends.
 */
#include "plugin/pkg/auth/authorizer/rbac/rbac.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

#include "base/log.h"

#include "pkg/apis/rbac/rules.h"

namespace unicorv::plugin::pkg::auth::authorizer::rbac {
namespace {

namespace user = ::unicorv::server::authentication::user;
using validation::StaticRoles;

// An empty namespace makes the request cluster-wide, and ResourceRequest sends RuleAllows down its
// resource branch.
authz::AttributesRecord Res(std::string verb, std::string group, std::string resource, std::string sub = "",
                            std::string name = "", std::string ns = "") {
  authz::AttributesRecord a;
  a.Verb = std::move(verb);
  a.APIGroup = std::move(group);
  a.Resource = std::move(resource);
  a.Subresource = std::move(sub);
  a.Name = std::move(name);
  a.Namespace = std::move(ns);
  a.ResourceRequest = true;
  return a;
}
// Leaves ResourceRequest at its default, so only verb and path decide.
authz::AttributesRecord Path(std::string verb, std::string path) {
  authz::AttributesRecord a;
  a.Verb = std::move(verb);
  a.Path = std::move(path);
  return a;
}

// Several refusals change one point of a granted request, such as the verb, the group or the name,
// so a failure shows which check broke. The named rule refuses a list without a name, since that
// would reach beyond the one object it grants.
TEST(RuleAllows, Table) {
  const api::PolicyRule pods{.Verbs = {"get"}, .APIGroups = {""}, .Resources = {"pods"}};
  const api::PolicyRule pods_log{.Verbs = {"get"}, .APIGroups = {""}, .Resources = {"pods/log"}};
  const api::PolicyRule star{.Verbs = {"*"}, .APIGroups = {"*"}, .Resources = {"*"}};
  const api::PolicyRule named{.Verbs = {"get", "list"}, .APIGroups = {""}, .Resources = {"pods"}, .ResourceNames = {"a"}};
  const api::PolicyRule healthz_star{.Verbs = {"get"}, .NonResourceURLs = {"/healthz/*"}};
  const api::PolicyRule healthz_ping{.Verbs = {"get"}, .NonResourceURLs = {"/healthz/ping"}};
  const api::PolicyRule url_star{.Verbs = {"get"}, .NonResourceURLs = {"*"}};
  const api::PolicyRule healthz{.Verbs = {"get"}, .NonResourceURLs = {"/healthz"}};
  const api::PolicyRule apis_prefix{.Verbs = {"get"}, .NonResourceURLs = {"/api*"}};
  struct Case {
    const char* what;
    authz::AttributesRecord attrs;
    const api::PolicyRule* rule;
    bool want;
  } cases[] = {
      {"pods grants pods", Res("get", "", "pods", "", "x"), &pods, true},
      {"pods does not grant pods/log", Res("get", "", "pods", "log"), &pods, false},
      {"pods/log grants pods/log", Res("get", "", "pods", "log"), &pods_log, true},
      {"star grants a subresource", Res("get", "", "pods", "log"), &star, true},
      {"other verb", Res("delete", "", "pods"), &pods, false},
      {"other group", Res("get", "apps", "pods"), &pods, false},
      {"named rule, matching name", Res("get", "", "pods", "", "a"), &named, true},
      {"named rule, list without name", Res("list", "", "pods"), &named, false},
      {"named rule, other name", Res("get", "", "pods", "", "b"), &named, false},
      {"prefix URL", Path("get", "/healthz/ping"), &healthz_star, true},
      {"exact URL", Path("get", "/healthz/ping"), &healthz_ping, true},
      {"star URL", Path("get", "/healthz/ping"), &url_star, true},
      {"shorter URL", Path("get", "/healthz/ping"), &healthz, false},
      {"/api* covers /apis", Path("get", "/apis"), &apis_prefix, true},
      {"resource rule never grants a path", Path("get", "/healthz"), &star, false},
      {"URL rule never grants a resource", Res("get", "", "pods"), &url_star, false},
  };
  for (const auto& c : cases) EXPECT_EQ(RuleAllows(c.attrs, *c.rule), c.want) << c.what;
  EXPECT_FALSE(RulesAllow(Res("get", "", "pods"), {}));
  // The first rule does not match, so the search has to go on to the second.
  EXPECT_TRUE(RulesAllow(Res("get", "", "pods"), {pods_log, pods}));
}

struct Fixture {
  std::shared_ptr<StaticRoles> roles = std::make_shared<StaticRoles>();
  api::ClusterRole ClusterRole(std::string name, std::vector<api::PolicyRule> rules) {
    api::ClusterRole r;
    r.ObjectMeta.Name = std::move(name);
    r.Rules = std::move(rules);
    return r;
  }
  void BindCluster(std::string name, api::RoleRef ref, std::vector<api::Subject> subjects) {
    api::ClusterRoleBinding b;
    b.ObjectMeta.Name = std::move(name);
    b.RoleRef = std::move(ref);
    b.Subjects = std::move(subjects);
    roles->cluster_role_bindings.push_back(b);
  }
  void Bind(std::string ns, std::string name, api::RoleRef ref, std::vector<api::Subject> subjects) {
    api::RoleBinding b;
    b.ObjectMeta.Name = std::move(name);
    b.ObjectMeta.Namespace = std::move(ns);
    b.RoleRef = std::move(ref);
    b.Subjects = std::move(subjects);
    roles->role_bindings.push_back(b);
  }
  // The request is taken by value, so a table entry can be used again after the user is set on the
  // copy. Each call builds a new resolver and authorizer, so bindings added between two calls
  // count.
  authz::Decision Ask(authz::AttributesRecord a, user::InfoPtr u) {
    a.User = std::move(u);
    return New(validation::NewStaticResolver(roles))->Authorize({}, a);
  }
};

const api::PolicyRule kGetPods{.Verbs = {"get"}, .APIGroups = {""}, .Resources = {"pods"}};

TEST(RBACAuthorizer, ClusterBindingsApplyEverywhereRoleBindingsOnlyInTheirNamespace) {
  Fixture f;
  f.roles->cluster_roles.push_back(f.ClusterRole("reader", {kGetPods}));
  api::Role writer;
  writer.ObjectMeta = {.Name = "writer", .Namespace = "ns"};
  writer.Rules = {{.Verbs = {"create"}, .APIGroups = {""}, .Resources = {"pods"}}};
  f.roles->roles.push_back(writer);
  f.BindCluster("alice-reads", {api::kGroupName, "ClusterRole", "reader"}, {{"User", "", "alice", ""}});
  // Bound through the group, so bob gets in by his membership of dev, while alice has no groups.
  f.Bind("ns", "bob-writes", {api::kGroupName, "Role", "writer"}, {{"Group", "", "dev", ""}});
  auto alice = user::MakeInfo("alice", "", std::vector<std::string>{});
  auto bob = user::MakeInfo("bob", "", std::vector<std::string>{"dev"});

  EXPECT_TRUE(f.Ask(Res("get", "", "pods", "", "", "any"), alice).allowed);
  EXPECT_TRUE(f.Ask(Res("get", "", "pods"), alice).allowed);
  EXPECT_FALSE(f.Ask(Res("create", "", "pods", "", "", "ns"), alice).allowed);
  EXPECT_TRUE(f.Ask(Res("create", "", "pods", "", "", "ns"), bob).allowed);
  EXPECT_FALSE(f.Ask(Res("create", "", "pods", "", "", "other"), bob).allowed);
  // A cluster-wide request never consults role bindings.
  EXPECT_FALSE(f.Ask(Res("create", "", "pods"), bob).allowed);
  // A null user is refused, though the same request succeeds for alice.
  EXPECT_FALSE(f.Ask(Res("get", "", "pods"), nullptr).allowed);
}

TEST(RBACAuthorizer, BrokenBindingsBecomeTheReasonButNeverHideOthers) {
  Fixture f;
  f.roles->cluster_roles.push_back(f.ClusterRole("reader", {kGetPods}));
  auto alice = user::MakeInfo("alice", "", std::vector<std::string>{});
  const api::Subject s{"User", "", "alice", ""};
  f.BindCluster("missing", {api::kGroupName, "ClusterRole", "gone"}, {s});
  f.BindCluster("bad-kind", {"", "Role", "x"}, {s});

  auto d = f.Ask(Res("delete", "", "pods"), alice);
  EXPECT_FALSE(d.allowed);
  // Broken bindings are given as the reason of a denial, not as an error of the decision itself.
  EXPECT_TRUE(d.error.ok());
  // Both errors appear, in the order the bindings were added; the braces hold the group and the
  // kind of the reference.
  EXPECT_EQ(d.reason,
            "[clusterrole.rbac.authorization.cvz.internal \"gone\" not found, unsupported role reference kind: "
            "{\"\" \"Role\"}]");

  // Added last, behind both broken bindings, so their errors must not keep the walk from reaching
  // it.
  f.BindCluster("good", {api::kGroupName, "ClusterRole", "reader"}, {s});
  d = f.Ask(Res("get", "", "pods"), alice);
  EXPECT_TRUE(d.allowed);
  // An allow drops the errors collected before it.
  EXPECT_EQ(d.reason, "");
}

// Collects the log lines written while it lives, at the given verbosity.
class LogCapture {
 public:
  // The old verbosity is read in the initializer list, before the body changes it.
  explicit LogCapture(int verbosity)
      : old_(base::Verbosity()), sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    base::SetVerbosity(verbosity);
    spdlog::default_logger()->sinks().push_back(sink_);
  }
  ~LogCapture() {
    // Removes the last sink, which is this one only if captures end in the reverse order of their
    // start and no other sink is added meanwhile. A sink left behind would go on writing to a
    // stream that is gone.
    spdlog::default_logger()->sinks().pop_back();
    base::SetVerbosity(old_);
  }
  std::string text() const { return out_.str(); }

 private:
  const int old_;
  // Must stay declared before sink_, which is built with a reference to it: members are
  // initialized in the order of their declaration.
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

// A denial names the user, the groups, the operation and the scope; the
// line is written only from verbosity 2 on.
TEST(RBACAuthorizer, DenialLine) {
  Fixture f;
  auto alice = user::MakeInfo("alice", "", std::vector<std::string>{"dev"});
  struct Case {
    authz::AttributesRecord attrs;
    std::string line;
  } cases[] = {
      {Res("get", "extensions", "deployments", "", "web", "ns"),
       "RBAC DENY: user \"alice\" groups [\"dev\"] cannot \"get\" resource \"deployments.extensions\" named "
       "\"web\" in namespace \"ns\""},
      {Res("get", "", "pods", "log"),
       "RBAC DENY: user \"alice\" groups [\"dev\"] cannot \"get\" resource \"pods/log\" cluster-wide"},
      {Path("get", "/healthz"),
       "RBAC DENY: user \"alice\" groups [\"dev\"] cannot \"get\" nonResourceURL \"/healthz\" cluster-wide"},
  };
  for (const auto& c : cases) {
    // One capture per case, so a line from an earlier case cannot satisfy a later one.
    LogCapture log(2);
    EXPECT_FALSE(f.Ask(c.attrs, alice).allowed);
    // Searched for, not compared whole, as the logger may put its own prefix before the message.
    EXPECT_NE(log.text().find(c.line), std::string::npos) << log.text();
  }
  // One below the threshold: the request is still denied, only the line is missing.
  LogCapture quiet(1);
  EXPECT_FALSE(f.Ask(cases[0].attrs, alice).allowed);
  EXPECT_EQ(quiet.text().find("RBAC DENY"), std::string::npos) << quiet.text();
}

// The ns column is the namespace of the binding. A ServiceAccount subject without its own
// namespace takes that one, so builder in ns stands for system:serviceaccount:ns:builder; with
// neither there is no match. A User subject can name the same account by its full user name. Kinds
// are case-sensitive, so "user" and "group" match nobody.
TEST(SubjectMatching, Table) {
  auto sa = user::MakeInfo("system:serviceaccount:ns:builder", "", std::vector<std::string>{"g"});
  struct Case {
    api::Subject subject;
    std::string ns;
    bool want;
  } cases[] = {
      {{"ServiceAccount", "", "builder", ""}, "ns", true},
      {{"ServiceAccount", "", "builder", ""}, "", false},  // cluster role binding
      {{"ServiceAccount", "", "builder", "ns"}, "", true},
      {{"ServiceAccount", "", "builder", "other"}, "ns", false},
      {{"Group", "", "g", ""}, "", true},
      {{"group", "", "g", ""}, "", false},
      {{"User", "", "system:serviceaccount:ns:builder", ""}, "", true},
      {{"user", "", "system:serviceaccount:ns:builder", ""}, "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validation::AppliesToUser(*sa, c.subject, c.ns), c.want) << c.subject.Kind << " " << c.subject.Namespace;
  }
  // A binding with an empty subject list applies to nobody.
  EXPECT_FALSE(validation::AppliesTo(*sa, {}, "ns"));
}

}  // namespace
}  // namespace unicorv::plugin::pkg::auth::authorizer::rbac
