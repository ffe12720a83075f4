/*
 * Checks the version helpers against fixed texts: shortening to major.minor, parsing and ordering
 * semantic versions, and the exact JSON of a version pair.
 */
#include "hoard/version/version.h"

#include <gtest/gtest.h>

namespace unicorv::hoard::version {
namespace {

TEST(VersionTest, ClusterIsMajorMinor) {
  EXPECT_EQ(Cluster("3.1.5"), "3.1");
  // The dot inside the pre-release makes a fourth part, which is dropped together with the patch.
  EXPECT_EQ(Cluster("3.1.0-alpha.0"), "3.1");
  EXPECT_EQ(Cluster("3.1"), "3.1");
  EXPECT_EQ(Cluster(""), "");
}

TEST(VersionTest, SemVerOrder) {
  struct Case { const char* a; const char* b; int want; };
  for (const Case& c : std::initializer_list<Case>{{"3.0.0", "3.1.0", -1},
                                                   {"3.1.0-alpha.0", "3.1.0", -1},
                                                   {"3.1.0-alpha.10", "3.1.0-alpha.9", 1},
                                                   {"3.1.0+x", "3.1.0", 0},
                                                   {"10.0.0", "9.9.9", 1}}) {
    auto a = SemVer::Parse(c.a), b = SemVer::Parse(c.b);
    // Ends the test on a failed parse, since the next line dereferences both optionals.
    ASSERT_TRUE(a && b) << c.a << " " << c.b;
    EXPECT_EQ(a->Compare(*b), c.want) << c.a << " vs " << c.b;
  }
  // Parse wants exactly three parts, and ParseNum refuses the leading zero below.
  EXPECT_FALSE(SemVer::Parse("3.1"));
  EXPECT_FALSE(SemVer::Parse("3.01.0"));
  EXPECT_EQ(SemVer::Parse("3.1.0-rc.1+b")->String(), "3.1.0-rc.1+b");
}

TEST(VersionTest, VersionsJSON) {
  EXPECT_EQ((Versions{"3.1.5", "not_decided"}).ToJSON(),
            R"({"hoardserver":"3.1.5","hoardcluster":"not_decided"})");
}

}  // namespace
}  // namespace unicorv::hoard::version
