/*
 * Checks how ParseImageName splits valid references and reports an invalid one.
 */
#include "pkg/util/parsers/parsers.h"

#include <gtest/gtest.h>

namespace unicorv::pkg::util::parsers {
namespace {

TEST(ParseImageNameTest, Forms) {
  auto a = ParseImageName("nginx");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->Repository + "|" + a->Tag + "|" + a->Digest, "nginx|latest|");
  // The colon before 5000 belongs to the registry; the one after the last slash starts the tag.
  auto b = ParseImageName("registry:5000/team/app:1.2");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->Repository + "|" + b->Tag + "|" + b->Digest, "registry:5000/team/app|1.2|");
  std::string digest = "sha256:" + std::string(64, 'a');
  // A sha256 digest has 64 hex digits. With a digest given, the tag stays empty instead of
  // "latest".
  auto c = ParseImageName("app@" + digest);
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->Tag, "");
  EXPECT_EQ(c->Digest, digest);
  auto bad = ParseImageName("Nginx");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message().rfind("couldn't parse image name: ", 0), 0u);
  EXPECT_NE(bad.status().message().find("invalid reference format"), std::string::npos);
}

}  // namespace
}  // namespace unicorv::pkg::util::parsers
