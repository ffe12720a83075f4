/*
 * Checks how policy lines in the v0 and v1beta1 wire forms turn into internal rules, and how an
 * internal rule turns back into v1beta1. The decoding cases run one JSON line through Codecs() and
 * compare the whole resulting spec, so an unexpected value in an unrelated field also fails. The
 * remaining cases call Scheme().Convert directly on typed objects.
 */
#include "pkg/apis/abac/latest/latest.h"

#include <gtest/gtest.h>

#include "pkg/apis/abac/v0/types.h"
#include "pkg/apis/abac/v1beta1/types.h"

namespace unicorv::pkg::apis::abac::latest {
namespace {

namespace runtime = machinery::runtime;

// Returns the spec by value because p points into the decoded object that r holds. A decoding
// error is passed on, and an object of another type than the internal Policy becomes an Internal
// error instead of a null dereference.
base::Result<PolicySpec> DecodeLine(const std::string& line) {
  auto r = Codecs().UniversalDecoder()->Decode(line, nullptr, nullptr);
  if (!r.ok()) return r.status();
  const auto* p = r->object->As<Policy>();
  if (p == nullptr) return base::Internal("not an internal policy: " + r->object->TypeName());
  return p->Spec;
}

TEST(PolicyDecodeTest, WireRulesBecomeInternalRules) {
  const std::string v0 = R"({"apiVersion":"abac.authorization.corvane.internal/v0","kind":"Policy",)";
  const std::string v1 = R"({"apiVersion":"abac.authorization.corvane.internal/v1beta1","kind":"Policy",)";
  struct Case {
    std::string line;
    PolicySpec want;  // User, Group, Readonly, APIGroup, Resource, Namespace, NonResourcePath
  } cases[] = {
      {v0 + R"("user":"alice"})", {"alice", "", false, "*", "*", "*", "*"}},
      {v0 + R"("user":"*"})", {"", "system:authenticated", false, "*", "*", "*", "*"}},
      {v0 + R"("user":"bob","group":"*"})", {"", "system:authenticated", false, "*", "*", "*", "*"}},
      {v0 + R"("group":"ops","namespace":"ns1"})", {"", "ops", false, "*", "*", "ns1", ""}},
      {v0 + R"("user":"u","resource":"pods","readonly":true})", {"u", "", true, "*", "pods", "*", ""}},
      {v0 + R"("user":"* "})", {"* ", "", false, "*", "*", "*", "*"}},
      {v1 + R"("spec":{"user":"*","group":"admins"}})", {"", "system:authenticated", false, "", "", "", ""}},
      {v1 + R"("spec":{"resource":"pods"}})", {"", "", false, "", "pods", "", ""}},
      {v1 + R"("spec":{"user":"a","apiGroup":"g","nonResourcePath":"/x/*"}})", {"a", "", false, "g", "", "", "/x/*"}},
  };
  // The "* " row has a trailing space, so it does not equal "*" and stays a literal user name;
  // being non-empty, it also keeps the group empty. The "ops" row sets a namespace, so Resource is
  // widened to "*" but NonResourcePath stays empty.
  for (const auto& c : cases) {
    auto got = DecodeLine(c.line);
    ASSERT_TRUE(got.ok()) << c.line << ": " << got.status().message();
    EXPECT_EQ(*got, c.want) << c.line;
  }
}

TEST(PolicyDecodeTest, V0RuleWithoutSubjectIsForEveryAuthenticatedUser) {
  // Unlike the prefix in the previous test, this one ends without a comma, so that a lone "}" can
  // close a rule with no fields at all.
  const std::string v0 = R"({"apiVersion":"abac.authorization.corvane.internal/v0","kind":"Policy")";
  struct Case {
    std::string line;
    PolicySpec want;
  } cases[] = {
      {v0 + "}", {"", "system:authenticated", false, "*", "*", "*", "*"}},
      {v0 + R"(,"namespace":"ns1"})", {"", "system:authenticated", false, "*", "*", "ns1", ""}},
      {v0 + R"(,"resource":"pods","readonly":true})", {"", "system:authenticated", true, "*", "pods", "*", ""}},
  };
  for (const auto& c : cases) {
    auto got = DecodeLine(c.line);
    ASSERT_TRUE(got.ok()) << c.line << ": " << got.status().message();
    EXPECT_EQ(*got, c.want) << c.line;
  }
  // A line without a version is read as v0 and converted the same way.
  v0::Policy unversioned;
  runtime::Object in = runtime::Object::From(unversioned);
  runtime::Object out = runtime::Object::From(Policy{});
  // No JSON is involved here: the source is a v0 struct with an empty TypeMeta.
  ASSERT_TRUE(Scheme().Convert(in, &out, nullptr).ok());
  EXPECT_EQ(out.As<Policy>()->Spec, (PolicySpec{"", "system:authenticated", false, "*", "*", "*", "*"}));
}

TEST(PolicyConversionTest, InternalToV1beta1CopiesTheSpec) {
  Policy p;
  // Each string differs from the others, so two swapped fields would fail the comparison.
  p.Spec = {"u", "g", true, "apps", "deployments", "ns", ""};
  runtime::Object in = runtime::Object::From(p);
  runtime::Object out = runtime::Object::From(v1beta1::Policy{});
  ASSERT_TRUE(Scheme().Convert(in, &out, nullptr).ok());
  const auto& s = out.As<v1beta1::Policy>()->Spec;
  EXPECT_EQ(s, (v1beta1::PolicySpec{"u", "g", true, "apps", "deployments", "ns", ""}));
}

}  // namespace
}  // namespace unicorv::pkg::apis::abac::latest
