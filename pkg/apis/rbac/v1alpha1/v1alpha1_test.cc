/*
 * Checks the binding defaults of v1alpha1 and v1beta1, the v1alpha1 subject conversions and the
 * protobuf field numbers of rules. The defaulting and round-trip tests build a fresh scheme
 * through AddToScheme, so they cover the registration steps as well, while the two table tests
 * call the conversion functions directly. Expected defaults are JSON text passed through
 * Canonical, which brings both sides to one form before they are compared.
 */
#include <gtest/gtest.h>

#include "machinery/reflect/proto.h"
#include "pkg/apis/extensions/testing/testing.h"
#include "pkg/apis/rbac/v1alpha1/register.h"
#include "pkg/apis/rbac/v1beta1/register.h"

namespace unicorv::pkg::apis::rbac::v1alpha1 {
namespace {

namespace runtime = machinery::runtime;
using extensions::testing::Canonical;
using extensions::testing::Defaulted;

constexpr char kAlphaVersion[] = "rbac.authorization.cvz.internal/v1alpha1";

// Both versions share one scheme, which shows that their defaults stay apart: v1alpha1 functions
// are registered for the v1alpha1 types and v1beta1 functions for the internal ones.
TEST(RbacDefaultsTest, BindingsPerVersion) {
  runtime::Scheme scheme;
  ASSERT_TRUE(AddToScheme(&scheme).ok());
  ASSERT_TRUE(v1beta1::AddToScheme(&scheme).ok());
  // A callback that does nothing, as these cases need no extra step. The auto* parameter lets it
  // fit the different record types below.
  auto none = [](auto*) {};
  // One input is read as both versions. The first case has nothing set, so the defaults show;
  // Robot must stay bare. The second sets both apiVersion and apiGroup: each version keeps the key
  // it knows, drops the other and overwrites nothing.
  struct Case {
    const char* in;
    const char* alpha;
    const char* beta;
  } cases[] = {
      {R"({"subjects":[{"kind":"User","name":"u"},{"kind":"Group","name":"g"},
          {"kind":"ServiceAccount","name":"s","namespace":"ns"},{"kind":"Robot","name":"r"}]})",
       R"({"subjects":[{"kind":"User","apiVersion":"rbac.authorization.cvz.internal/v1alpha1","name":"u"},
          {"kind":"Group","apiVersion":"rbac.authorization.cvz.internal/v1alpha1","name":"g"},
          {"kind":"ServiceAccount","apiVersion":"v1","name":"s","namespace":"ns"},{"kind":"Robot","name":"r"}],
          "roleRef":{"apiGroup":"rbac.authorization.cvz.internal"}})",
       R"({"subjects":[{"kind":"User","apiGroup":"rbac.authorization.cvz.internal","name":"u"},
          {"kind":"Group","apiGroup":"rbac.authorization.cvz.internal","name":"g"},
          {"kind":"ServiceAccount","name":"s","namespace":"ns"},{"kind":"Robot","name":"r"}],
          "roleRef":{"apiGroup":"rbac.authorization.cvz.internal"}})"},
      {R"({"subjects":[{"kind":"User","apiVersion":"other/v2","apiGroup":"other","name":"u"}],
          "roleRef":{"apiGroup":"mine"}})",
       R"({"subjects":[{"kind":"User","apiVersion":"other/v2","name":"u"}],"roleRef":{"apiGroup":"mine"}})",
       R"({"subjects":[{"kind":"User","apiGroup":"other","name":"u"}],"roleRef":{"apiGroup":"mine"}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Defaulted<ClusterRoleBinding>(scheme, c.in, none), Canonical<ClusterRoleBinding>(c.alpha));
    EXPECT_EQ(Defaulted<RoleBinding>(scheme, c.in, none), Canonical<RoleBinding>(c.alpha));
    // The v1beta1 defaults are looked up under rbac::ClusterRoleBinding, because v1beta1 merely
    // aliases the internal record.
    EXPECT_EQ(Defaulted<rbac::ClusterRoleBinding>(scheme, c.in, none), Canonical<rbac::ClusterRoleBinding>(c.beta));
    // The item appears twice, so that a list function stopping after its first item would fail.
    std::string list = std::string(R"({"items":[)") + c.in + "," + c.in + "]}";
    std::string want = std::string(R"({"items":[)") + c.alpha + "," + c.alpha + "]}";
    EXPECT_EQ(Defaulted<ClusterRoleBindingList>(scheme, list, none), Canonical<ClusterRoleBindingList>(want));
  }
  // No defaulting function is registered for roles or their lists, so these must come out as they
  // went in.
  const char* role = R"({"rules":[{"verbs":["get"]}]})";
  EXPECT_EQ(Defaulted<Role>(scheme, role, none), Canonical<Role>(role));
  EXPECT_EQ(Defaulted<ClusterRoleList>(scheme, R"({"items":[{}]})", none),
            Canonical<ClusterRoleList>(R"({"items":[{}]})"));
}

// The cases cover each branch by kind. For users and groups the version must not matter:
// "anything/v9" still gives this group's name. The near miss "*x" proves that the wildcard rule
// needs an exact match.
TEST(RbacSubjectConversionTest, FromV1alpha1) {
  struct Case {
    Subject in;
    rbac::Subject want;
  } cases[] = {
      {{"User", "anything/v9", "*", "ns"}, {"Group", kGroupName, "system:authenticated", "ns"}},
      {{"User", "", "*x", ""}, {"User", kGroupName, "*x", ""}},
      {{"Group", "", "g", ""}, {"Group", kGroupName, "g", ""}},
      {{"ServiceAccount", "v1", "s", "ns"}, {"ServiceAccount", "", "s", "ns"}},
      {{"Robot", "robots.io/v1", "r", ""}, {"Robot", "robots.io", "r", ""}},
      {{"Robot", "v1", "r", ""}, {"Robot", "", "r", ""}},
      {{"Robot", "/", "r", ""}, {"Robot", "", "r", ""}},
      {{"Robot", "a/b/c", "r", ""}, {"Robot", "", "r", ""}},  // unparsable: left as it was
  };
  for (const auto& c : cases) {
    // Fresh for each case, so APIGroup starts empty; the unparsable case relies on this, since the
    // conversion leaves the field alone there.
    rbac::Subject out;
    // A null scope is fine because the conversion functions leave that parameter unnamed and
    // unused.
    ASSERT_TRUE(Convert_v1alpha1_Subject_To_rbac_Subject(c.in, &out, nullptr).ok());
    EXPECT_EQ(out, c.want) << c.in.Kind << " " << c.in.APIVersion << " " << c.in.Name;
  }
}

TEST(RbacSubjectConversionTest, ToV1alpha1) {
  struct Case {
    rbac::Subject in;
    std::string want;
  } cases[] = {
      {{"ServiceAccount", "", "s", "ns"}, "v1"},
      {{"ServiceAccount", "sa.io", "s", "ns"}, "sa.io/"},
      {{"User", kGroupName, "u", ""}, kAlphaVersion},
      {{"Group", kGroupName, "g", ""}, kAlphaVersion},
      {{"User", "", "u", ""}, ""},
      {{"Group", "other.io", "g", ""}, "other.io/"},
  };
  for (const auto& c : cases) {
    Subject out;
    ASSERT_TRUE(Convert_rbac_Subject_To_v1alpha1_Subject(c.in, &out, nullptr).ok());
    // The expected record takes kind, name and namespace from the input, so the table states just
    // the version and any change to the other three would show.
    EXPECT_EQ(out, (Subject{c.in.Kind, c.want, c.in.Name, c.in.Namespace})) << c.in.Kind << " " << c.in.APIGroup;
  }
}

// The internal kinds must be registered too, since the scheme converts between both forms. Unlike
// the tables above, this reaches the subject conversions through the lists inside a binding.
TEST(RbacSubjectConversionTest, BindingsRoundTripThroughTheScheme) {
  runtime::Scheme scheme;
  ASSERT_TRUE(rbac::AddToScheme(&scheme).ok());
  ASSERT_TRUE(AddToScheme(&scheme).ok());
  rbac::ClusterRoleBinding in;
  in.ObjectMeta.Name = "b";
  in.RoleRef = {kGroupName, "ClusterRole", "admin"};
  in.Subjects = {{"User", kGroupName, "*", ""}, {"ServiceAccount", "", "s", "ns"}, {"Robot", "r.io", "r", ""}};
  auto alpha = extensions::testing::Convert<ClusterRoleBinding>(scheme, in);
  // An assertion rather than an expectation, because the lines below dereference alpha.
  ASSERT_TRUE(alpha.ok()) << alpha.status().message();
  EXPECT_EQ(alpha->RoleRef, in.RoleRef);
  EXPECT_EQ(alpha->Subjects, (std::vector<Subject>{{"User", kAlphaVersion, "*", ""},
                                                   {"ServiceAccount", "v1", "s", "ns"},
                                                   {"Robot", "r.io/", "r", ""}}));
  auto back = extensions::testing::Convert<rbac::ClusterRoleBinding>(scheme, *alpha);
  ASSERT_TRUE(back.ok());
  rbac::ClusterRoleBinding want = in;
  // The one subject that does not survive the round trip: on the way back the user "*" turns into
  // the group of authenticated users.
  want.Subjects[0] = {"Group", kGroupName, "system:authenticated", ""};
  EXPECT_EQ(back->Subjects, want.Subjects);
  EXPECT_EQ(back->ObjectMeta.Name, "b");

  Role role;
  // The five members hold different values, so a mix-up between them would show. Rules have no
  // conversion function of their own and go by name.
  role.Rules = {{{"get"}, {""}, {"pods"}, {"p"}, {"/u"}}};
  auto internal = extensions::testing::Convert<rbac::Role>(scheme, role);
  ASSERT_TRUE(internal.ok());
  EXPECT_EQ(internal->Rules, (std::vector<rbac::PolicyRule>{{{"get"}, {""}, {"pods"}, {"p"}, {"/u"}}}));
}

// Both rules hold the same values, so the encodings differ just in the tag of the group field: 3 *
// 8 + 2 = 0x1a for v1alpha1 and 2 * 8 + 2 = 0x12 for the internal form. The leading 0x0a is field
// 1, the verbs, followed by a length of one.
TEST(RbacWireTest, V1alpha1RulesSkipFieldTwo) {
  PolicyRule rule{{"v"}, {"g"}, {}, {}, {}};
  std::string alpha, beta;
  machinery::reflect::EncodeProto(machinery::reflect::TypeOf<PolicyRule>(), &rule, &alpha);
  rbac::PolicyRule same{{"v"}, {"g"}, {}, {}, {}};
  machinery::reflect::EncodeProto(machinery::reflect::TypeOf<rbac::PolicyRule>(), &same, &beta);
  EXPECT_EQ(alpha, std::string("\x0a\x01v\x1a\x01g", 6));
  EXPECT_EQ(beta, std::string("\x0a\x01v\x12\x01g", 6));
}

}  // namespace
}  // namespace unicorv::pkg::apis::rbac::v1alpha1
