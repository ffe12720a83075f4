/*
 * Runs the two parsers over a table of texts and checks either the normalized text or the exact
 * error message, then checks comparison in both modes. Parsing is judged through String(), so one
 * row shows both what is accepted and what is dropped. The ordering cases build their operands
 * with the aborting parsers, so a text that stops parsing there ends the test program instead of
 * failing one expectation.
 */
#include "pkg/util/version/version.h"

#include <gtest/gtest.h>

#include "base/log.h"

namespace unicorv::pkg::util::version {
namespace {

// The two modes differ on zero prefixes: "1.07" is refused as semantic but reads as 1.7 in generic
// mode, while a leading "01" is refused in both. A newline in front is dropped like a blank, but
// one further on fails the whole text, even inside the words that generic mode otherwise ignores.
TEST(VersionTest, Parsing) {
  struct Case {
    const char* text;
    bool semantic;
    std::string want;  // String() when it parses, else the error message
  } cases[] = {
      {"v1.7.5", true, "1.7.5"},
      {"  1.7.5", true, "1.7.5"},
      {"1.7", true, "illegal version string \"1.7\""},
      {"1.7", false, "1.7"},
      {"1.07.0", true, "illegal zero-prefixed version component \"07\" in \"1.07.0\""},
      {"1.07", false, "1.7"},
      {"01.7", false, "illegal zero-prefixed version component \"01\" in \"01.7\""},
      {"01.7.0", true, "illegal zero-prefixed version component \"01\" in \"01.7.0\""},
      {"1.2.3-alpha.01", true, "illegal zero-prefixed version component \"01\" in \"1.2.3-alpha.01\""},
      {"1.2.3-alpha.1+build.01", true, "1.2.3-alpha.1+build.01"},
      {"1.2.3_x", true, "could not parse pre-release/metadata (_x) in version \"1.2.3_x\""},
      {"1.2.3-a..b", true, "could not parse pre-release/metadata (-a..b) in version \"1.2.3-a..b\""},
      {"1.2.3 ", true, "1.2.3"},
      {"1.4.21 some words", false, "1.4.21"},
      {"1.2.3.4", true, "illegal version string \"1.2.3.4\""},
      {"x1.2", false, "could not parse \"x1.2\" as version"},
      {"\n1.2.3", true, "1.2.3"},
      {"1.2.3\n", true, "could not parse \"1.2.3\\n\" as version"},
      {"1.4.21 some\nwords", false, "could not parse \"1.4.21 some\\nwords\" as version"},
      {"99999999999999999999.1", false,
       "illegal non-numeric version component \"99999999999999999999\" in \"99999999999999999999.1\": parsing "
       "\"99999999999999999999\": value out of range"},
  };
  for (const Case& c : cases) {
    auto v = c.semantic ? ParseSemantic(c.text) : ParseGeneric(c.text);
    EXPECT_EQ(v.ok() ? v->String() : v.status().message(), c.want) << c.text;
  }
}

// Numeric pre-release parts compare as numbers, so 2 sorts before 10, but mixed ones compare as
// text, so "b10" sorts before "b2". A longer pre-release wins when the shorter is its prefix.
TEST(VersionTest, Ordering) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } semantic[] = {
      {"1.2.3-alpha", "1.2.3", -1},       {"1.2.3-alpha.1", "1.2.3-alpha", 1}, {"1.2.3-alpha", "1.2.3-alpha.1", -1},
      {"1.2.3-2", "1.2.3-10", -1},        {"1.2.3-b10", "1.2.3-b2", -1},       {"1.2.3+a", "1.2.3+b", 0},
      {"1.2.4-alpha", "1.2.3", 1},        {"1.2.3", "1.2.3", 0},
  };
  for (const Case& c : semantic) {
    EXPECT_EQ(MustParseSemantic(c.a).Cmp(MustParseSemantic(c.b)), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(MustParseSemantic(c.a).LessThan(MustParseSemantic(c.b)), c.want == -1);
    EXPECT_EQ(MustParseSemantic(c.a).AtLeast(MustParseSemantic(c.b)), c.want != -1);
  }
  // Missing generic components count as zero: 1.2 is below 1.2.1 but equal to 1.2.0.
  EXPECT_TRUE(MustParseGeneric("1.2").LessThan(MustParseGeneric("1.2.1")));
  EXPECT_EQ(MustParseGeneric("1.2.0").Cmp(MustParseGeneric("1.2")), 0);
}

TEST(VersionTest, CompareParsesInTheReceiversMode) {
  // The generic receiver ignores "-rc1" and finds 1.2.3 equal, while the semantic one keeps it and
  // ranks the release higher.
  EXPECT_EQ(*MustParseGeneric("1.2.3").Compare("1.2.3-rc1"), 0);
  EXPECT_EQ(*MustParseSemantic("1.2.3").Compare("1.2.3-rc1"), 1);
  EXPECT_EQ(MustParseSemantic("1.2.3").Compare("1.2").status().message(), "illegal version string \"1.2\"");
}

TEST(VersionDeathTest, MustParseAborts) {
  // The statement runs in a child process and the pattern is matched against its stderr, so
  // logging is set up inside the statement.
  EXPECT_DEATH(
      {
        base::InitLogging();
        MustParseSemantic("1.2");
      },
      "illegal version string");
}

}  // namespace
}  // namespace unicorv::pkg::util::version
