#include "hoard/hoardserver/api/capability.h"

#include <gtest/gtest.h>

namespace unicorv::hoard::hoardserver::api {
namespace {

TEST(CapabilityTest, MovesOnlyForward) {
  Capabilities c;
  EXPECT_FALSE(c.IsEnabled("auth"));
  c.Update(std::nullopt);
  EXPECT_FALSE(c.IsEnabled("auth"));
  c.Update(version::SemVer::Parse("3.0.0"));
  EXPECT_TRUE(c.IsEnabled("auth"));
  EXPECT_TRUE(c.IsEnabled("v3rpc"));
  EXPECT_FALSE(c.IsEnabled("other"));
  c.Update(version::SemVer::Parse("2.3.0"));
  EXPECT_TRUE(c.IsEnabled("v3rpc"));
  c.Update(version::SemVer::Parse("3.2.0"));  // no row
  EXPECT_FALSE(c.IsEnabled("auth"));
  c.Update(version::SemVer::Parse("3.1.0"));  // lower than 3.2.0
  EXPECT_FALSE(c.IsEnabled("auth"));
}

TEST(CapabilityTest, EachServerHasItsOwn) {
  Capabilities a, b;
  a.Update(version::SemVer::Parse("3.1.0"));
  EXPECT_TRUE(a.IsEnabled("v3rpc"));
  EXPECT_FALSE(b.IsEnabled("v3rpc"));
}

}  // namespace
}  // namespace unicorv::hoard::hoardserver::api
