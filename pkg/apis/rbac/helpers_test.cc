/*
 * Exercises the rule and binding builders, their error messages and the text forms of rules and
 * subjects. Internal builders run beside the v1beta1 and v1alpha1 ones so that the differences
 * show: sorted sets against plain appending, the refusal of some verbs on named objects, and the
 * API group put on subjects. Invalid rules are fed in by filling the record directly, since the
 * setters do no checking, and the errors are then read from Rule or Binding.
 */
#include "pkg/apis/rbac/helpers.h"

#include <gtest/gtest.h>

#include "pkg/apis/rbac/v1alpha1/types.h"
#include "pkg/apis/rbac/v1beta1/types.h"

namespace unicorv::pkg::apis::rbac {
namespace {

using Strings = std::vector<std::string>;

TEST(RuleBuilderTest, InternalKeepsSortedSetsVersionedAppend) {
  PolicyRuleBuilder in;
  // Direct assignment skips the sorting, and the following Groups({}) adds nothing yet still turns
  // the list into a sorted set.
  in.PolicyRule.APIGroups = {"b", "a", "b"};
  in.Groups({}).Resources({"pods", "nodes", "pods"});
  EXPECT_EQ(in.PolicyRule.APIGroups, (Strings{"a", "b"}));
  EXPECT_EQ(in.PolicyRule.Resources, (Strings{"nodes", "pods"}));
  // No setter touches the verbs; they are set on the record or by NewRule.
  EXPECT_TRUE(in.PolicyRule.Verbs.empty());

  v1beta1::PolicyRuleBuilder beta;
  // The repeated "a" and the order "z", "y" must both survive in the versioned builder.
  beta.Groups({"a"}).Groups({"a"}).Names({"z", "y"}).URLs({"/x"});
  EXPECT_EQ(beta.PolicyRule.APIGroups, (Strings{"a", "a"}));
  EXPECT_EQ(beta.PolicyRule.ResourceNames, (Strings{"z", "y"}));
  v1alpha1::PolicyRuleBuilder alpha;
  alpha.Resources({"b", "a"}).Resources({"b"});
  EXPECT_EQ(alpha.PolicyRule.Resources, (Strings{"b", "a", "b"}));
}

struct RuleCase {
  const char* name;
  // The braces in the table fill verbs, API groups, resources, resource names and URLs, in that
  // order.
  PolicyRule rule;
  std::string internal_error;  // message prefix; empty when valid
  // The v1beta1 result for the same rule, again empty when valid. It differs from internal_error
  // just where a refused verb meets a resource name.
  std::string versioned_error;
};

// A rule that breaks several checks reports the first: "no verbs" also mixes URLs with resources,
// yet gets the verbs message. The core group is the empty string, so {""} counts as a group given,
// unlike {}. Refused verbs are listed in rule order with repeats, so get, list, watch, list gives
// [list watch list], and "List" slips past because the comparison is case-sensitive.
TEST(RuleBuilderTest, ChecksInOrder) {
  const RuleCase cases[] = {
      {"no verbs", {{}, {"g"}, {"r"}, {"n"}, {"/u"}}, "verbs are required: ", "verbs are required: "},
      {"only names", {{"get"}, {}, {}, {"n"}, {}}, "a rule must have either nonResourceURLs or resources: ",
       "a rule must have either nonResourceURLs or resources: "},
      {"urls and names", {{"get"}, {}, {}, {"n"}, {"/u"}},
       "non-resource rule may not have apiGroups, resources, or resourceNames: ",
       "non-resource rule may not have apiGroups, resources, or resourceNames: "},
      {"urls only", {{"get"}, {}, {}, {}, {"/u"}}, "", ""},
      {"no groups", {{"get"}, {}, {"pods"}, {}, {}}, "resource rule must have apiGroups: ",
       "resource rule must have apiGroups: "},
      {"core group", {{"get"}, {""}, {"pods"}, {}, {}}, "", ""},
      {"listing named", {{"get", "list", "watch", "list"}, {""}, {"pods"}, {"p"}, {}},
       "verbs [list watch list] do not have names available: ", ""},
      {"capital List", {{"List", "deletecollection"}, {""}, {"pods"}, {"p"}, {}},
       "verbs [deletecollection] do not have names available: ", ""},
      {"create named", {{"create"}, {""}, {"pods"}, {"p"}, {}}, "verbs [create] do not have names available: ", ""},
  };
  for (const auto& c : cases) {
    // Filling the record directly leaves the verbs unsorted and repeated, as the expected messages
    // need.
    PolicyRuleBuilder in{c.rule};
    auto got = in.Rule();
    if (c.internal_error.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.status().message();
      EXPECT_EQ(*got, c.rule) << c.name;
    } else {
      ASSERT_FALSE(got.ok()) << c.name;
      // rfind with position 0 can match at the very start alone, so this is a prefix test; the
      // rest of the message is the printed record.
      EXPECT_EQ(got.status().message().rfind(c.internal_error + "rbac.PolicyRule{", 0), 0u)
          << c.name << ": " << got.status().message();
    }
    v1beta1::PolicyRuleBuilder beta{c.rule};
    auto vgot = beta.Rule();
    if (c.versioned_error.empty()) {
      EXPECT_TRUE(vgot.ok()) << c.name;
    } else {
      ASSERT_FALSE(vgot.ok()) << c.name;
      // This prefix ends before the type name, which differs from the internal one.
      EXPECT_EQ(vgot.status().message().rfind(c.versioned_error, 0), 0u) << c.name;
    }
  }
}

TEST(RuleBuilderTest, ErrorsShowTheRecordFieldByField) {
  // Error text shows empty lists too, in field order, whereas CompactString drops them and uses
  // its own order.
  PolicyRuleBuilder in{{{}, {"g"}, {"r"}, {}, {"/u"}}};
  EXPECT_EQ(in.Rule().status().message(),
            "verbs are required: rbac.PolicyRule{Verbs:[]string{}, APIGroups:[]string{\"g\"}, "
            "Resources:[]string{\"r\"}, ResourceNames:[]string{}, NonResourceURLs:[]string{\"/u\"}}");
  v1beta1::PolicyRuleBuilder beta{{{"get"}, {}, {"pods"}, {}, {}}};
  EXPECT_EQ(beta.Rule().status().message().rfind("resource rule must have apiGroups: v1beta1.PolicyRule{Verbs:[]string{\"get\"}, ", 0), 0u)
      << beta.Rule().status().message();
  const std::string binding = ClusterRoleBindingBuilder{}.Binding().status().message();
  // The match covers the tail from Subjects on, so the test does not depend on how the metadata
  // prints. The nested RoleRef appears without a package name.
  EXPECT_NE(binding.find(", Subjects:[]Subject{}, RoleRef:RoleRef{APIGroup:\"\", Kind:\"\", Name:\"\"}}"), std::string::npos)
      << binding;
}

TEST(RuleBuilderTest, ResultIsACopy) {
  PolicyRuleBuilder b;
  b.PolicyRule.Verbs = {"get"};
  PolicyRule r = b.Groups({""}).Resources({"pods"}).RuleOrDie();
  // The builder now holds "nodes" and "pods", while the rule taken earlier must still hold "pods"
  // alone.
  b.Resources({"nodes"});
  EXPECT_EQ(r.Resources, (Strings{"pods"}));
}

// Each statement runs in a child process that must exit with status 255, so the test process
// itself survives. The empty pattern accepts any error output.
TEST(RuleBuilderDeathTest, OrDieEndsOnAnIncompleteRule) {
  // The log goes to standard output, so only the exit is matched.
  EXPECT_EXIT(PolicyRuleBuilder{}.RuleOrDie(), ::testing::ExitedWithCode(255), "");
  EXPECT_EXIT(v1alpha1::ClusterRoleBindingBuilder{}.BindingOrDie(), ::testing::ExitedWithCode(255), "");
}

TEST(BindingBuilderTest, SubjectsPerForm) {
  ClusterRoleBindingBuilder in;
  EXPECT_FALSE(in.Binding().ok());
  // A namespace without names adds no subject, so the binding stays incomplete.
  in.SAs("ns", {});
  EXPECT_EQ(in.Binding().status().message().rfind("subjects are required: rbac.ClusterRoleBinding{", 0), 0u);
  // Subjects follow call order, and "u" given twice is kept twice.
  in.Users({"u", "u"}).Groups({"g"}).SAs("ops", {"a", "b"});
  auto b = in.Binding();
  ASSERT_TRUE(b.ok());  // an empty role reference is not looked at
  EXPECT_EQ(b->Subjects, (std::vector<Subject>{{"User", kGroupName, "u", ""},
                                               {"User", kGroupName, "u", ""},
                                               {"Group", kGroupName, "g", ""},
                                               {"ServiceAccount", "", "a", "ops"},
                                               {"ServiceAccount", "", "b", "ops"}}));

  v1beta1::ClusterRoleBindingBuilder beta;
  beta.Users({"u"}).SAs("ns", {"s"});
  // The versioned builder leaves the group of a user empty, where the internal one above stamps
  // kGroupName.
  EXPECT_EQ(beta.BindingOrDie().Subjects,
            (std::vector<Subject>{{"User", "", "u", ""}, {"ServiceAccount", "", "s", "ns"}}));
  v1alpha1::ClusterRoleBindingBuilder alpha;
  alpha.Groups({"g"});
  // v1alpha1 has a Subject type of its own, hence the qualified name.
  EXPECT_EQ(alpha.BindingOrDie().Subjects, (std::vector<v1alpha1::Subject>{{"Group", "", "g", ""}}));
}

TEST(SubjectsStringsTest, EachFormInSubjectOrder) {
  // Kinds are interleaved so that "ann" and "bob", first and last, show order being kept within
  // one form.
  const std::vector<Subject> subjects = {{.Kind = "User", .Name = "ann"},
                                         {.Kind = "Group", .Name = "ops"},
                                         {.Kind = "ServiceAccount", .Name = "bot", .Namespace = "ns"},
                                         {.Kind = "Robot", .Name = "r2", .Namespace = "lab"},
                                         {.Kind = "User", .Name = "bob"}};
  const SubjectStrings s = SubjectsStrings(subjects);
  EXPECT_EQ(s.users, (std::vector<std::string>{"ann", "bob"}));
  EXPECT_EQ(s.groups, (std::vector<std::string>{"ops"}));
  EXPECT_EQ(s.service_accounts, (std::vector<std::string>{"ns/bot"}));
  EXPECT_EQ(s.others, (std::vector<std::string>{"Robot/lab/r2"}));
  EXPECT_EQ(SubjectsStrings({}).users, std::vector<std::string>{});
}

TEST(CompactStringTest, ListsInFixedOrder) {
  EXPECT_EQ(String(PolicyRule{}), "PolicyRule{}");
  EXPECT_EQ(CompactString(PolicyRule{{"get"}, {}, {}, {}, {}}), R"({Verbs:["get"]})");
  // The input gives verbs first, but they print last. The quote inside the resource name is
  // escaped, and the core group shows as "".
  EXPECT_EQ(CompactString(PolicyRule{{"get", "list"}, {"", "apps"}, {"pods"}, {"a\"b"}, {"/x"}}),
            R"({Resources:["pods"], NonResourceURLs:["/x"], ResourceNames:["a\"b"], APIGroups:["" "apps"], )"
            R"(Verbs:["get" "list"]})");
}

}  // namespace
}  // namespace unicorv::pkg::apis::rbac
