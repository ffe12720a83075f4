/*
 * Tests the policy checker against in-memory policies and the policy reader against files written
 * to a temporary directory. The checker test runs a table of requests through one ordered rule
 * list, so an expected level depends on the rules placed before it as well as on the one that
 * matches. The reader tests share a fixture that creates a directory for each test and removes it
 * afterwards.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "server/audit/policy/checker.h"
#include "server/audit/policy/reader.h"

namespace unicorv::server::audit::policy {
namespace {

namespace auditinternal = apis::audit;
using authorization::authorizer::AttributesRecord;

AttributesRecord Resource(std::string user, std::vector<std::string> groups, std::string verb, std::string ns,
                          std::string group, std::string resource) {
  AttributesRecord a;
  a.User = authentication::user::MakeInfo(std::move(user), "", std::move(groups));
  a.Verb = std::move(verb);
  a.Namespace = std::move(ns);
  a.APIGroup = std::move(group);
  a.APIVersion = "v1";
  a.Resource = std::move(resource);
  a.ResourceRequest = true;
  return a;
}

// ResourceRequest is left at its default; the path cases depend on that being false.
AttributesRecord NonResource(std::string user, std::string path) {
  AttributesRecord a;
  a.User = authentication::user::MakeInfo(std::move(user), "", std::vector<std::string>{});
  a.Verb = "get";
  a.Path = std::move(path);
  return a;
}

auditinternal::PolicyRule Rule(std::string level) {
  auditinternal::PolicyRule r;
  r.Level = std::move(level);
  return r;
}

// Rule order matters here: moving a rule in the list can change the expected level of several
// cases.
TEST(CheckerTest, FirstMatchingRuleGivesTheLevel) {
  auditinternal::Policy p;
  auto by_user = Rule("RequestResponse");
  by_user.Users = {"alice"};
  auto by_group = Rule("Request");
  by_group.UserGroups = {"system:nodes"};
  auto by_verb = Rule("None");
  by_verb.Verbs = {"watch"};
  auto default_ns = Rule("Metadata");
  default_ns.Namespaces = {"default"};
  auto core_only = Rule("Request");
  core_only.Verbs = {"create"};
  // The empty group text with no resource names selects everything in that group, so creating
  // configmaps matches while creating deployments in "apps" does not.
  core_only.Resources = {{"", {}}};
  auto pods = Rule("RequestResponse");
  pods.Verbs = {"delete"};
  // One matching selector is enough: deleting pods fails the first pair and passes the second,
  // while deleting services fails both.
  pods.Resources = {{"apps", {"deployments"}}, {"", {"pods"}}};
  auto healthz = Rule("Metadata");
  healthz.NonResourceURLs = {"/healthz*"};
  auto api = Rule("Request");
  // The prefix left after the star is removed is "/api/", so "/api/v1" matches and "/api" does
  // not.
  api.NonResourceURLs = {"/api/*"};
  auto star = Rule("Metadata");
  star.Users = {"*"};
  p.Rules = {by_user, by_group, by_verb, default_ns, core_only, pods, healthz, api, star};
  auto checker = NewChecker(p);

  struct Case {
    const char* what;
    AttributesRecord attrs;
    std::string want;
  };
  // "None" is reached in two ways. Bob's watch in "default" stops at the by_verb rule, before
  // default_ns could give "Metadata"; the other "None" cases match no rule at all. The first case
  // satisfies the user, group, verb and namespace rules together, so it shows that the earliest
  // one decides.
  std::vector<Case> cases = {
      {"user rule first", Resource("alice", {"system:nodes"}, "watch", "default", "", "pods"), "RequestResponse"},
      {"any of the groups", Resource("node1", {"x", "system:nodes"}, "get", "corv-system", "", "pods"), "Request"},
      {"earlier None wins", Resource("bob", {}, "watch", "default", "", "pods"), "None"},
      {"namespace rule", Resource("bob", {}, "get", "default", "apps", "deployments"), "Metadata"},
      {"core group selector", Resource("bob", {}, "create", "team", "", "configmaps"), "Request"},
      {"other group misses the core selector", Resource("bob", {}, "create", "team", "apps", "deployments"), "None"},
      {"second selector", Resource("bob", {}, "delete", "team", "", "pods"), "RequestResponse"},
      {"selector names resources", Resource("bob", {}, "delete", "team", "", "services"), "None"},
      {"namespace rule never matches a path", NonResource("bob", "/version"), "None"},
      {"prefix pattern, exact", NonResource("bob", "/healthz"), "Metadata"},
      {"prefix pattern, longer", NonResource("bob", "/healthz/ping"), "Metadata"},
      {"slash pattern needs the slash", NonResource("bob", "/api"), "None"},
      {"slash pattern", NonResource("bob", "/api/v1"), "Request"},
      {"* is literal for users", NonResource("*", "/version"), "Metadata"},
      {"no user", Resource("", {}, "get", "team", "", "pods"), "None"},
  };
  // Turns the last entry into a request with a null user, which the helper does not build. The "no
  // user" case must therefore stay last in the table; a case added after it would lose its user
  // instead.
  cases.back().attrs.User = nullptr;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(checker->Level(c.attrs), c.want);
  }

  // No rules: nothing is audited; a bare rule matches everything.
  EXPECT_EQ(NewChecker({})->Level(cases[0].attrs), "None");
  auditinternal::Policy all;
  // Alice also fits by_user, so "Metadata" shows that the rule without selectors matched first.
  all.Rules = {Rule("Metadata"), by_user};
  EXPECT_EQ(NewChecker(all)->Level(cases[0].attrs), "Metadata");
}

// The directory name joins the process id and the test name, which keeps tests running at the same
// time in separate processes out of each other's files.
class ReaderTest : public ::testing::Test {
 protected:
  std::string Write(const std::string& name, const std::string& body) {
    std::string path = (dir_ / name).string();
    // The temporary stream is destroyed at the end of this statement, so the body is flushed and
    // the file closed before the path reaches the loader.
    std::ofstream(path) << body;
    return path;
  }
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("audit-policy-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(ReaderTest, ReadsYAMLAndJSON) {
  auto yaml = LoadPolicyFromFile(Write("p.yaml", R"(apiVersion: audit.cvz.internal/v1alpha1
kind: Policy
rules:
- level: None
  nonResourceURLs: ["/healthz*"]
- level: RequestResponse
  users: ["admin"]
  resources: [{group: "", resources: ["pods"]}]
)"));
  ASSERT_TRUE(yaml.ok()) << yaml.status().ToString();
  // Stops the test on a wrong size, because Rules[1] below would otherwise index out of range.
  ASSERT_EQ(yaml->Rules.size(), 2u);
  EXPECT_EQ(yaml->Rules[1].Users, std::vector<std::string>{"admin"});

  auto json = LoadPolicyFromFile(Write(
      "p.json",
      R"({"apiVersion":"audit.cvz.internal/v1alpha1","kind":"Policy","rules":[{"level":"Metadata","verbs":["get"]}]})"));
  ASSERT_TRUE(json.ok()) << json.status().ToString();
  EXPECT_EQ(json->Rules[0].Verbs, std::vector<std::string>{"get"});
}

TEST_F(ReaderTest, Failures) {
  EXPECT_EQ(LoadPolicyFromFile("").status().message(), "file path not specified");
  std::string missing = (dir_ / "missing").string();
  // Only the start of the message is compared, which leaves the cause that follows it open.
  EXPECT_TRUE(LoadPolicyFromFile(missing).status().message().starts_with("failed to read file path \"" + missing + "\": "));

  auto other_kind = LoadPolicyFromFile(Write("e.yaml", "apiVersion: audit.cvz.internal/v1alpha1\nkind: Event\n"));
  EXPECT_TRUE(other_kind.status().message().starts_with("failed decoding file ")) << other_kind.status().message();
  auto no_kind = LoadPolicyFromFile(Write("n.yaml", "rules: []\n"));
  EXPECT_TRUE(no_kind.status().message().starts_with("failed decoding file ")) << no_kind.status().message();

  // Both faults of a rule, level first; and the next rule's.
  auto bad = LoadPolicyFromFile(Write("bad.yaml", R"(apiVersion: audit.cvz.internal/v1alpha1
kind: Policy
rules:
- level: ""
  namespaces: [default]
  nonResourceURLs: [/metrics]
- level: Verbose
)"));
  ASSERT_FALSE(bad.ok());
  // Compares the whole text, so a change in the order, wording or separators of the faults fails
  // here.
  EXPECT_EQ(bad.status().message(),
            "[rules[0].level: Required value, rules[0].nonResourceURLs: Invalid value: []string{\"/metrics\"}: "
            "rules cannot apply to both regular resources and non-resource URLs, rules[1].level: Unsupported value: "
            "\"Verbose\": supported values: None, Metadata, Request, RequestResponse]");
}

}  // namespace
}  // namespace unicorv::server::audit::policy
