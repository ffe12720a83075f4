/*
 * Checks that v1beta1 defaulting leaves objects as the client sent them and that an encoded status
 * shows its zero counts. The first test needs a scheme filled by AddToScheme; the second encodes
 * the record directly.
 */
#include <gtest/gtest.h>

#include "pkg/apis/extensions/testing/testing.h"
#include "pkg/apis/policy/types.h"
#include "pkg/apis/policy/v1beta1/register.h"

namespace unicorv::pkg::apis::policy::v1beta1 {
namespace {

using extensions::testing::Canonical;
using extensions::testing::Defaulted;

// Made once and reused; a failed registration aborts before a test can use the scheme.
machinery::runtime::Scheme& TestScheme() {
  static machinery::runtime::Scheme* s = [] {
    auto* scheme = new machinery::runtime::Scheme;
    if (!AddToScheme(scheme).ok()) std::abort();
    return scheme;
  }();
  return *s;
}

// The version has no defaults: what a client leaves out stays out.
TEST(PolicyV1beta1Test, DefaultingChangesNothing) {
  auto none = [](auto*) {};
  const char* pdb = R"({"metadata":{"name":"db"},"spec":{"selector":{"matchLabels":{"app":"db"}}}})";
  std::string got = Defaulted<PodDisruptionBudget>(TestScheme(), pdb, none);
  EXPECT_EQ(got, Canonical<PodDisruptionBudget>(pdb));
  // The comparison above would also pass if both texts had gained the same field, so these
  // searches look at the text itself.
  EXPECT_EQ(got.find("minAvailable"), std::string::npos) << got;
  EXPECT_EQ(got.find("maxUnavailable"), std::string::npos) << got;
  const char* eviction = R"({"metadata":{"name":"p","namespace":"ns"}})";
  got = Defaulted<Eviction>(TestScheme(), eviction, none);
  EXPECT_EQ(got.find("deleteOptions"), std::string::npos) << got;
}

// A status always carries its counts and pod map; the generation only when set.
TEST(PolicyV1beta1Test, StatusFieldsOnTheWire) {
  PodDisruptionBudgetStatus zero;
  auto text = machinery::reflect::ToJson(zero);
  ASSERT_TRUE(text.ok());
  // The pod map is matched by its key alone, the counts together with their zero.
  for (const char* key : {"\"disruptedPods\"", "\"disruptionsAllowed\":0", "\"currentHealthy\":0",
                          "\"desiredHealthy\":0", "\"expectedPods\":0"}) {
    EXPECT_NE(text->find(key), std::string::npos) << key << " in " << *text;
  }
  EXPECT_EQ(text->find("observedGeneration"), std::string::npos) << *text;
  // Reuses the record with a nonzero generation, which makes omitempty let the key through.
  zero.ObservedGeneration = 3;
  EXPECT_NE(machinery::reflect::ToJson(zero)->find("\"observedGeneration\":3"), std::string::npos);
}

}  // namespace
}  // namespace unicorv::pkg::apis::policy::v1beta1
