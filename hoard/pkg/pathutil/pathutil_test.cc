/*
 * Checks CanonicalURLPath against a table of inputs and the paths they must give.
 */
#include "hoard/pkg/pathutil/pathutil.h"

#include <gtest/gtest.h>

namespace unicorv::hoard::pkg::pathutil {
namespace {

TEST(PathutilTest, CanonicalURLPath) {
  // "/a/./b/." ends in a dot, not a slash, so its result has no trailing slash.
  const std::pair<const char*, const char*> cases[] = {
      {"", "/"},           {"foo", "/foo"},   {"/foo//bar/", "/foo/bar/"}, {"/a/../b", "/b"},
      {"/../", "/"},       {"//", "/"},       {"/v2/keys/foo/", "/v2/keys/foo/"},
      {"/a/./b/.", "/a/b"}, {"a/b/../../..", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalURLPath(in), want) << in;
}

}  // namespace
}  // namespace unicorv::hoard::pkg::pathutil
