#include "hoard/pkg/pathutil/pathutil.h"

#include <gtest/gtest.h>

namespace unicorv::hoard::pkg::pathutil {
namespace {

TEST(PathutilTest, CanonicalURLPath) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},           {"foo", "/foo"},   {"/foo//bar/", "/foo/bar/"}, {"/a/../b", "/b"},
      {"/../", "/"},       {"//", "/"},       {"/v2/keys/foo/", "/v2/keys/foo/"},
      {"/a/./b/.", "/a/b"}, {"a/b/../../..", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalURLPath(in), want) << in;
}

TEST(PathutilTest, CleanAndJoin) {
  const std::pair<const char*, const char*> clean[] = {
      {"", "."}, {"a/../..", ".."}, {"../a/./b/", "../a/b"}, {"/..", "/"}, {"a//b", "a/b"},
  };
  for (const auto& [in, want] : clean) EXPECT_EQ(Clean(in), want) << in;
  EXPECT_EQ(Join("/p", "/v2/members"), "/p/v2/members");
  EXPECT_EQ(Join("", "/v2/members"), "/v2/members");
  EXPECT_EQ(Join("/v2/members/", "leader"), "/v2/members/leader");
  EXPECT_EQ(Join("/v2/members", "../x"), "/v2/x");
  EXPECT_EQ(Join("", ""), "");
}

}  // namespace
}  // namespace unicorv::hoard::pkg::pathutil
