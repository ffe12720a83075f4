/*
 * Checks the two library gates' defaults in the process gate, and that adding a known gate again
 * succeeds with the same spec but fails with another default.
 */
#include "server/util/feature/feature_gate.h"

#include <gtest/gtest.h>

namespace unicorv::server::util::feature {
namespace {

TEST(DefaultFeatureGate, KnowsTheLibraryGatesWithTheirDefaults) {
  auto& g = DefaultFeatureGate();
  EXPECT_FALSE(g.Enabled(kAdvancedAuditing));
  EXPECT_TRUE(g.Enabled(kStreamingProxyRedirects));
  EXPECT_TRUE(g.Add({{std::string(kAdvancedAuditing), {false, "ALPHA"}}}).ok());
  EXPECT_FALSE(g.Add({{std::string(kAdvancedAuditing), {true, "ALPHA"}}}).ok());
}

}  // namespace
}  // namespace unicorv::server::util::feature
