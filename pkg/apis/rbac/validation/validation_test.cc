/*
 * Pins the exact errors of the RBAC validators. The Make helpers supply the metadata that
 * validation demands, and Texts turns the returned list into strings. Whole lists are compared, so
 * the order and number of errors count as much as their wording, and an added or moved check can
 * break a case here.
 */
#include "pkg/apis/rbac/validation/validation.h"

#include <gtest/gtest.h>

namespace unicorv::pkg::apis::rbac::validation {
namespace {

std::vector<std::string> Texts(const ErrorList& errs) {
  std::vector<std::string> out;
  for (const auto& e : errs) out.push_back(e.String());
  return out;
}

using Want = std::vector<std::string>;
// A std::string, so that literals can be joined to it with + in the expected messages.
const std::string kG = kGroupName;

// A role must have a namespace; the fixed one keeps that error out of the rule and name cases.
Role MakeRole(std::string name, std::vector<PolicyRule> rules) {
  Role r;
  r.ObjectMeta.Name = std::move(name);
  r.ObjectMeta.Namespace = "ns";
  r.Rules = std::move(rules);
  return r;
}

// A rule's lists are filled by position, verbs first and non-resource URLs last. {""} is a list
// with one entry, the core group, so it meets the api group check that the empty rule fails. The
// /healthz case expects one error although its groups and resources are empty too: once a rule
// names URLs, those gaps are not reported.
TEST(RoleValidationTest, RulesAndNames) {
  struct Case {
    std::string name;
    Role role;
    Want want;
  } cases[] = {
      {"core group resource rule", MakeRole("r", {{{"get"}, {""}, {"pods"}, {}, {}}}), {}},
      {"empty rule",
       MakeRole("r", {{}}),
       {"rules[0].verbs: Required value: verbs must contain at least one value",
        "rules[0].apiGroups: Required value: resource rules must supply at least one api group",
        "rules[0].resources: Required value: resource rules must supply at least one resource"}},
      {"namespaced non-resource rule",
       MakeRole("r", {{{"get"}, {}, {}, {}, {"/healthz"}}}),
       {"rules[0].nonResourceURLs: Invalid value: []string{\"/healthz\"}: namespaced rules cannot apply to non-resource URLs"}},
      {"slash in name", MakeRole("a/b", {}), {"metadata.name: Invalid value: \"a/b\": may not contain '/'"}},
      {"dot name", MakeRole(".", {}), {"metadata.name: Invalid value: \".\": may not be '.'"}},
      {"colons are fine", MakeRole("system:controller:node-controller", {}), {}},
  };
  for (auto& c : cases) EXPECT_EQ(Texts(ValidateRole(c.role)), c.want) << c.name;

  Role no_ns = MakeRole("r", {});
  no_ns.ObjectMeta.Namespace = "";
  EXPECT_EQ(Texts(ValidateRole(no_ns)), Want{"metadata.namespace: Required value"});
}

TEST(ClusterRoleValidationTest, NonResourceRules) {
  // Cluster roles must not have a namespace, hence the empty default; the last check passes one to
  // provoke the error.
  auto make = [](PolicyRule rule, std::string ns = "") {
    ClusterRole r;
    r.ObjectMeta.Name = "cr";
    r.ObjectMeta.Namespace = std::move(ns);
    r.Rules = {std::move(rule)};
    return r;
  };
  EXPECT_TRUE(ValidateClusterRole(make({{"get"}, {}, {}, {}, {"/healthz"}})).empty());
  // Shared by the next two checks: URLs clash with a resource and equally with an entry in the
  // fourth list alone.
  const std::string both =
      "rules[0].nonResourceURLs: Invalid value: []string{\"/healthz\"}: rules cannot apply to both regular resources and "
      "non-resource URLs";
  EXPECT_EQ(Texts(ValidateClusterRole(make({{"get"}, {}, {"pods"}, {}, {"/healthz"}}))), Want{both});
  EXPECT_EQ(Texts(ValidateClusterRole(make({{"get"}, {}, {}, {"x"}, {"/healthz"}}))), Want{both});
  // The wildcard rule is valid by itself, which leaves the namespace as the only error.
  EXPECT_EQ(Texts(ValidateClusterRole(make({{"get"}, {"*"}, {"*"}, {}, {}}, "ns"))),
            Want{"metadata.namespace: Forbidden: not allowed on this type"});
}

RoleBinding MakeBinding(RoleRef ref, std::vector<Subject> subjects) {
  RoleBinding b;
  b.ObjectMeta.Name = "b";
  b.ObjectMeta.Namespace = "ns";
  b.RoleRef = std::move(ref);
  b.Subjects = std::move(subjects);
  return b;
}

// Subjects are written as kind, api group, name, namespace. An unknown subject kind is reported
// alone, whereas a bad role reference reports its kind and its empty name together. An empty user
// name yields two errors. A service account belongs to the empty api group, so its supported value
// prints as nothing after the colon.
TEST(RoleBindingValidationTest, RoleRefsAndSubjects) {
  // Valid on its own, so the errors in the cases that use it come from the subject.
  const RoleRef ref{kG, "Role", "r"};
  struct Case {
    std::string name;
    RoleBinding b;
    Want want;
  } cases[] = {
      {"cluster role ref", MakeBinding({kG, "ClusterRole", "r"}, {}), {}},
      {"empty ref group",
       MakeBinding({"", "Role", "r"}, {}),
       {"roleRef.apiGroup: Unsupported value: \"\": supported values: " + kG}},
      {"bad kind and empty name",
       MakeBinding({kG, "Thing", ""}, {}),
       {"roleRef.kind: Unsupported value: \"Thing\": supported values: Role, ClusterRole",
        "roleRef.name: Required value"}},
      {"lower-case kind",
       MakeBinding(ref, {{"user", "", "bob", ""}}),
       {"subjects[0].kind: Unsupported value: \"user\": supported values: ServiceAccount, User, Group"}},
      {"user without name",
       MakeBinding(ref, {{"User", kG, "", ""}}),
       {"subjects[0].name: Required value", "subjects[0].name: Invalid value: \"\": user name cannot be empty"}},
      {"group with wrong api group",
       MakeBinding(ref, {{"Group", "x", "devs", ""}}),
       {"subjects[0].apiGroup: Unsupported value: \"x\": supported values: " + kG}},
      {"service account without name", MakeBinding(ref, {{"ServiceAccount", "", "", ""}}),
       {"subjects[0].name: Required value"}},
      {"service account with api group",
       MakeBinding(ref, {{"ServiceAccount", kG, "sa", ""}}),
       {"subjects[0].apiGroup: Unsupported value: \"" + kG + "\": supported values: "}},
      {"service account with bad name",
       MakeBinding(ref, {{"ServiceAccount", "", "Bad_Name", ""}}),
       {"subjects[0].name: Invalid value: \"Bad_Name\": a DNS-1123 subdomain must consist of lower case "
        "alphanumeric characters, '-' or '.', and must start and end with an alphanumeric character (e.g. "
        "'example.com', regex used for validation is "
        "'[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')"}},
      {"user with any name", MakeBinding(ref, {{"User", kG, "Any Name:/x", ""}}), {}},
      {"namespaced service account needs no namespace", MakeBinding(ref, {{"ServiceAccount", "", "sa", ""}}), {}},
  };
  for (auto& c : cases) EXPECT_EQ(Texts(ValidateRoleBinding(c.b)), c.want) << c.name;
}

// The service account that passes in a role binding fails here, because a cluster-wide binding has
// no namespace of its own to supply the missing one.
TEST(ClusterRoleBindingValidationTest, OnlyClusterRolesAndNamespacedServiceAccounts) {
  ClusterRoleBinding b;
  b.ObjectMeta.Name = "crb";
  b.RoleRef = {kG, "Role", "r"};
  b.Subjects = {{"ServiceAccount", "", "sa", ""}};
  EXPECT_EQ(Texts(ValidateClusterRoleBinding(b)),
            (Want{"roleRef.kind: Unsupported value: \"Role\": supported values: ClusterRole",
                  "subjects[0].namespace: Required value"}));
}

TEST(RoleBindingUpdateTest, RoleRefIsFixed) {
  RoleBinding old = MakeBinding({kG, "Role", "r"}, {{"User", kG, "a", ""}});
  // Set before the copies below, so old and new agree on the version and the metadata rules add no
  // error.
  old.ObjectMeta.ResourceVersion = "1";
  RoleBinding now = old;
  now.Subjects = {{"Group", kG, "g", ""}};
  EXPECT_TRUE(ValidateRoleBindingUpdate(now, old).empty());

  // Two things are wrong at once to show the order: errors of the new binding come first, the
  // roleRef comparison last. A changed name alone is enough to be refused.
  RoleBinding renamed = old;
  renamed.RoleRef.Name = "other";
  renamed.Subjects = {{"User", kG, "", ""}};
  EXPECT_EQ(Texts(ValidateRoleBindingUpdate(renamed, old)),
            (Want{"subjects[0].name: Required value", "subjects[0].name: Invalid value: \"\": user name cannot be empty",
                  "roleRef: Invalid value: RoleRef{APIGroup:\"" + kG + "\", Kind:\"Role\", Name:\"other\"}: cannot change roleRef"}));
}

}  // namespace
}  // namespace unicorv::pkg::apis::rbac::validation
