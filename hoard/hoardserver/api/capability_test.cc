/*
 * Checks that capabilities follow the highest version seen, that each raise is logged once, and
 * that instances share no state.
 */
#include "hoard/hoardserver/api/capability.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testing/log_capture.h"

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
  // Still becomes the current version, so the features of 3.0.0 are lost and the later 3.1.0 is
  // refused as lower.
  c.Update(version::SemVer::Parse("3.2.0"));  // no row
  EXPECT_FALSE(c.IsEnabled("auth"));
  c.Update(version::SemVer::Parse("3.1.0"));  // lower than 3.2.0
  EXPECT_FALSE(c.IsEnabled("auth"));
}

// The line names the cluster version in its major.minor form, and only a
// version that raises the state is announced.
TEST(CapabilityTest, AnnouncesEachRaise) {
  // Created before the first Update so that no announcement is missed.
  base::testing::LogCapture log;
  Capabilities c;
  c.Update(std::nullopt);
  c.Update(version::SemVer::Parse("3.0.0"));
  c.Update(version::SemVer::Parse("2.3.0"));
  c.Update(version::SemVer::Parse("3.0.0"));
  // A pre-release of 3.1.0 still ranks above 3.0.0, so it counts as a raise and is announced as
  // 3.1.
  c.Update(version::SemVer::Parse("3.1.0-alpha.0"));
  std::vector<std::string> lines;
  for (const auto& l : log.Lines()) {
    if (l.starts_with("enabled capabilities")) lines.push_back(l);
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"enabled capabilities for version 3.0",
                                             "enabled capabilities for version 3.1"}));
}

TEST(CapabilityTest, EachServerHasItsOwn) {
  // The table behind both objects is shared, but the selected row is held per object, so raising a
  // must leave b with nothing enabled.
  Capabilities a, b;
  a.Update(version::SemVer::Parse("3.1.0"));
  EXPECT_TRUE(a.IsEnabled("v3rpc"));
  EXPECT_FALSE(b.IsEnabled("v3rpc"));
}

}  // namespace
}  // namespace unicorv::hoard::hoardserver::api
