#include "hoard/hoardserver/api/capability.h"

#include <gtest/gtest.h>

namespace unicorv::hoard::hoardserver::api {
namespace {

TEST(CapabilityTest, MovesOnlyForward) {
  ResetCapabilitiesForTest();
  EXPECT_FALSE(IsCapabilityEnabled("auth"));
  UpdateCapability(std::nullopt);
  EXPECT_FALSE(IsCapabilityEnabled("auth"));
  UpdateCapability(version::SemVer::Parse("3.0.0"));
  EXPECT_TRUE(IsCapabilityEnabled("auth"));
  EXPECT_TRUE(IsCapabilityEnabled("v3rpc"));
  EXPECT_FALSE(IsCapabilityEnabled("other"));
  UpdateCapability(version::SemVer::Parse("2.3.0"));
  EXPECT_TRUE(IsCapabilityEnabled("v3rpc"));
  UpdateCapability(version::SemVer::Parse("3.2.0"));  // no row
  EXPECT_FALSE(IsCapabilityEnabled("auth"));
  UpdateCapability(version::SemVer::Parse("3.1.0"));  // lower than 3.2.0
  EXPECT_FALSE(IsCapabilityEnabled("auth"));
  ResetCapabilitiesForTest();
}

}  // namespace
}  // namespace unicorv::hoard::hoardserver::api
