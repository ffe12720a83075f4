#include "base/strings/file_path.h"

#include <gtest/gtest.h>

#include "base/strings/url.h"

namespace unicorv::base::strings {
namespace {

TEST(JoinFilePathTest, NormalisesLikeTheFileSystem) {
  struct Case {
    std::string_view a, b, want;
  } cases[] = {
      {"/var/lib", "unicorv", "/var/lib/unicorv"},
      {"/var/lib/", "/certs/", "/var/lib/certs"},
      {"a//b/", "./c", "a/b/c"},
      {"/a/b", "../c", "/a/c"},
      {"a", "../../b", "../b"},  // a relative path keeps what climbs above it
      {"/a", "../..", "/"},      // the root has nothing above it
      {"", "b", "/b"},           // an empty part is the root
      {"a", "", "a"},
      {"", "", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(JoinFilePath(c.a, c.b), c.want) << '"' << c.a << "\" + \"" << c.b << '"';
}

// Where the two joins part: the URL join drops an empty part instead.
TEST(JoinFilePathTest, DiffersFromTheURLJoinOnEmptyParts) {
  EXPECT_EQ(JoinPath("", "b"), "b");
  EXPECT_EQ(JoinFilePath("", "b"), "/b");
  EXPECT_EQ(JoinPath("", ""), "");
  EXPECT_EQ(JoinFilePath("", ""), "/");
}

}  // namespace
}  // namespace unicorv::base::strings
