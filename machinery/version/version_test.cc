/*
 * Checks that Info prints as GitVersion alone and survives a trip through JSON.
 */
#include "machinery/version/version.h"

#include <gtest/gtest.h>

#include "machinery/reflect/json.h"

namespace unicorv::machinery::version {
namespace {

TEST(InfoTest, PrintsAsItsGitVersion) {
  Info info{.Major = "1", .Minor = "7", .GitVersion = "v1.7.0+abc", .Compiler = "gc"};
  EXPECT_EQ(info.String(), "v1.7.0+abc");
  // Major does not stand in for an unset GitVersion.
  EXPECT_EQ(Info{.Major = "1"}.String(), "");
}

TEST(InfoTest, JsonUsesTheWireKeysAndRoundTrips) {
  // Positional, so the values follow the field order of Info; all nine differ, so two swapped keys
  // would show.
  Info info{"1", "7", "v1.7.0", "abc", "clean", "2026-01-01T00:00:00Z", "g++", "gcc", "linux/amd64"};
  base::Result<std::string> json = reflect::ToJson(info);
  ASSERT_TRUE(json.ok());
  // Compares the whole text, which pins key order too.
  EXPECT_EQ(*json,
            R"({"major":"1","minor":"7","gitVersion":"v1.7.0","gitCommit":"abc",)"
            R"("gitTreeState":"clean","buildDate":"2026-01-01T00:00:00Z","goVersion":"g++",)"
            R"("compiler":"gcc","platform":"linux/amd64"})");
  Info back;
  ASSERT_TRUE(reflect::FromJson(*json, &back).ok());
  EXPECT_EQ(back, info);
}

}  // namespace
}  // namespace unicorv::machinery::version
