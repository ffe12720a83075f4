/*
 * Compares the exact text and order of validation errors for initializers and hooks, and checks
 * what an update may change. The table tests put one entry into an otherwise valid configuration,
 * so the errors listed are those of that entry alone. Rewording a message or reordering checks in
 * the validation code will therefore fail cases here.
 */
#include "pkg/apis/admissionregistration/validation/validation.h"

#include <gtest/gtest.h>

namespace unicorv::pkg::apis::admissionregistration::validation {
namespace {

using Want = std::vector<std::string>;
using List = std::vector<std::string>;
namespace field = machinery::util::validation::field;

// The text holds the field path, the kind of error and the value, so comparing these lists checks
// all of that along with the order.
std::vector<std::string> Texts(const ErrorList& errs) {
  std::vector<std::string> out;
  for (const auto& e : errs) out.push_back(e.String());
  return out;
}

// The message of the DNS subdomain check, which must match to the letter. The doubled backslashes
// are C++ escapes for single ones in the pattern.
const std::string kSubdomain =
    "a DNS-1123 subdomain must consist of lower case alphanumeric characters, '-' or '.', and must start and end "
    "with an alphanumeric character (e.g. 'example.com', regex used for validation is "
    "'[a-z0-9]([-a-z0-9]*[a-z0-9])?(\\.[a-z0-9]([-a-z0-9]*[a-z0-9])?)*')";

// The values fill groups, versions and resources in the order the members are declared; reordering
// Rule would silently change what this means, as all three have the same type.
Rule Good() { return {{"apps"}, {"v1"}, {"deployments"}}; }

// The object name is valid, which keeps metadata errors out of the results.
InitializerConfiguration WithInitializer(Initializer in) {
  InitializerConfiguration c;
  c.ObjectMeta.Name = "config";
  c.Initializers = {std::move(in)};
  return c;
}

TEST(InitializerValidationTest, NamesRulesAndPolicies) {
  const std::string p = "initializers[0].";
  // Each case changes one thing where it can. "A.b.c" has its two dots, so only the subdomain
  // message is expected, while the empty name breaks all three name checks. Cases with no rules at
  // all show that an empty rule list is accepted, unlike the "empty rule" case, whose three lists
  // are each required.
  struct Case {
    std::string name;
    Initializer in;
    Want want;
  } cases[] = {
      {"valid", {"a.b.c", {Good()}, std::nullopt}, {}},
      {"fail policy accepted", {"a.b.c", {Good()}, "Fail"}, {}},
      {"one dot", {"a.b", {}, std::nullopt}, {p + "name: Invalid value: \"a.b\": should be a domain with at least two dots"}},
      {"empty name",
       {"", {}, std::nullopt},
       {p + "name: Required value", p + "name: Invalid value: \"\": " + kSubdomain,
        p + "name: Invalid value: \"\": should be a domain with at least two dots"}},
      {"capitals", {"A.b.c", {}, std::nullopt}, {p + "name: Invalid value: \"A.b.c\": " + kSubdomain}},
      {"unknown policy",
       {"a.b.c", {}, "Sometimes"},
       {p + "failurePolicy: Unsupported value: \"Sometimes\": supported values: Ignore, Fail"}},
      {"subresource",
       {"a.b.c", {{{""}, {"v1"}, {"pods/status"}}}, std::nullopt},
       {p + "rules[0].resources[0]: Invalid value: \"pods/status\": must not specify subresources"}},
      {"wildcard group with others",
       {"a.b.c", {{{"*", "apps"}, {"v1"}, {"pods"}}}, std::nullopt},
       {p + "rules[0].apiGroups: Invalid value: []string{\"*\", \"apps\"}: if '*' is present, must not specify other API groups"}},
      {"empty version entry",
       {"a.b.c", {{{"*"}, {"v1", ""}, {"pods"}}}, std::nullopt},
       {p + "rules[0].apiVersions[1]: Required value"}},
      {"empty rule",
       {"a.b.c", {{}}, std::nullopt},
       {p + "rules[0].apiGroups: Required value", p + "rules[0].apiVersions: Required value",
        p + "rules[0].resources: Required value"}},
      {"wildcard resource with others",
       {"a.b.c", {{{""}, {"v1"}, {"*", "pods"}}}, std::nullopt},
       {p + "rules[0].resources: Invalid value: []string{\"*\", \"pods\"}: if '*' is present, must not specify other resources"}},
  };
  for (auto& c : cases) EXPECT_EQ(Texts(ValidateInitializerConfiguration(WithInitializer(c.in))), c.want) << c.name;
}

TEST(HookValidationTest, OperationsAndResources) {
  // Only the operations and resources vary. The group, version, hook name and metadata are valid,
  // and the client configuration stays empty, which brings no error.
  auto hook_errs = [](List ops, List resources) {
    ExternalAdmissionHookConfiguration c;
    c.ObjectMeta.Name = "hooks";
    RuleWithOperations r;
    r.Operations = std::move(ops);
    r.Rule = {{""}, {"v1"}, std::move(resources)};
    c.ExternalAdmissionHooks = {{"a.b.c", {}, {r}, std::nullopt}};
    return Texts(ValidateExternalAdmissionHookConfiguration(c));
  };
  const std::string p = "externalAdmissionHooks[0].rules[0].";
  const std::string no_bare = ": if '*' is present, must not specify other resources without subresources";
  struct Case {
    List ops, resources;
    Want want;
  } cases[] = {
      {{"CREATE"}, {"pods/status"}, {}},
      {{"CREATE"}, {"*", "pods"}, {p + "resources: Invalid value: []string{\"*\", \"pods\"}" + no_bare}},
      {{"CREATE"}, {"pods", "*"}, {p + "resources: Invalid value: []string{\"pods\", \"*\"}" + no_bare}},
      {{"CREATE"}, {"*", "pods/status"}, {}},
      {{"CREATE"}, {"*", "*"}, {}},
      {{"CREATE"}, {"*/*"}, {}},
      {{"CREATE"}, {"*/*", "pods"},
       {p + "resources: Invalid value: []string{\"*/*\", \"pods\"}: if '*/*' is present, must not specify other resources"}},
      {{"CREATE"}, {"*/status", "pods/status"},
       {p + "resources[1]: Invalid value: \"pods/status\": if '*/status' is present, must not specify pods/status"}},
      {{"CREATE"}, {"pods/status", "*/status"}, {}},
      {{"CREATE"}, {"pods/*", "pods/log"},
       {p + "resources[1]: Invalid value: \"pods/log\": if 'pods/*' is present, must not specify pods/log"}},
      {{"CREATE", "*"}, {"pods"},
       {p + "operations: Invalid value: []string{\"CREATE\", \"*\"}: if '*' is present, must not specify other operations"}},
      {{"create"}, {"pods"},
       {p + "operations[0]: Unsupported value: \"create\": supported values: *, CONNECT, CREATE, DELETE, UPDATE"}},
      {{}, {"pods"}, {p + "operations: Required value"}},
  };
  for (const auto& c : cases) {
    // These cases have no names, so the resources identify the one that failed.
    EXPECT_EQ(hook_errs(c.ops, c.resources), c.want) << ::testing::PrintToString(c.resources);
  }
}

TEST(UpdateValidationTest, NewObjectRulesThenMetadataUpdate) {
  InitializerConfiguration old = WithInitializer({"a.b.c", {Good()}, std::nullopt});
  // Both new objects below are copies of this one and so carry the same version and UID, leaving
  // the name as the only metadata difference in the first.
  old.ObjectMeta.ResourceVersion = "1";
  old.ObjectMeta.UID = "u1";
  InitializerConfiguration renamed = old;
  renamed.ObjectMeta.Name = "other";
  // A second mistake outside the metadata, needed to show the order of the two groups of errors.
  renamed.Initializers[0].FailurePolicy = "Maybe";
  auto errs = ValidateInitializerConfigurationUpdate(renamed, old);
  // This must be an ASSERT: the lines after it index the list, which would be out of range if an
  // error were missing.
  ASSERT_EQ(errs.size(), 2u) << ::testing::PrintToString(Texts(errs));
  // The bad policy comes first because the create rules run before the metadata is compared.
  EXPECT_EQ(errs[0].field, "initializers[0].failurePolicy");
  // The name is fixed once created, as for every object.
  EXPECT_EQ(errs[1].field, "metadata.name");
  EXPECT_EQ(errs[1].type, field::ErrorType::kInvalid);

  // With the metadata untouched, a rule may be changed freely as long as the new one is valid.
  InitializerConfiguration same = old;
  same.Initializers[0].Rules[0].Resources = {"replicasets"};
  EXPECT_TRUE(ValidateInitializerConfigurationUpdate(same, old).empty());
}

}  // namespace
}  // namespace unicorv::pkg::apis::admissionregistration::validation
