#include "pkg/apis/rbac/rules.h"

#include <gtest/gtest.h>

namespace unicorv::pkg::apis::rbac {
namespace {

// A URL entry ending in stars is a prefix with every trailing star removed;
// a star elsewhere is a plain character.
TEST(NonResourceURLMatchesTest, ExactStarAndPrefixEntries) {
  struct Case {
    std::vector<std::string> urls;
    const char* path;
    bool want;
  } cases[] = {
      {{"*"}, "/anything", true},
      {{"/healthz"}, "/healthz", true},
      {{"/healthz"}, "/healthz/ping", false},
      {{"/healthz/*"}, "/healthz/ping", true},
      {{"/healthz/*"}, "/healthz", false},
      {{"/api**"}, "/apis/apps", true},
      {{"/api**"}, "/ap", false},
      {{"/a*b"}, "/axb", false},
      {{"/a*b"}, "/a*b", true},
      {{"/x", "/y*"}, "/yz", true},
      {{}, "/", false},
  };
  for (const Case& c : cases) {
    PolicyRule rule{.Verbs = {"get"}, .NonResourceURLs = c.urls};
    EXPECT_EQ(NonResourceURLMatches(rule, c.path), c.want) << c.path << " against " << String(rule);
  }
}

// Verbs, groups and resources take "*" or the exact text; names limit only
// when listed.
TEST(RuleMatchersTest, StarExactAndEmptyNames) {
  const PolicyRule rule{.Verbs = {"get"}, .APIGroups = {"*"}, .Resources = {"pods"}, .ResourceNames = {"a"}};
  EXPECT_TRUE(VerbMatches(rule, "get"));
  EXPECT_FALSE(VerbMatches(rule, "Get"));
  EXPECT_TRUE(APIGroupMatches(rule, "apps"));
  EXPECT_TRUE(ResourceMatches(rule, "pods"));
  EXPECT_FALSE(ResourceMatches(rule, "pods/log"));
  EXPECT_TRUE(ResourceNameMatches(rule, "a"));
  EXPECT_FALSE(ResourceNameMatches(rule, "*"));
  EXPECT_TRUE(ResourceNameMatches(PolicyRule{}, "anything"));
}

}  // namespace
}  // namespace unicorv::pkg::apis::rbac
