/*
 * Feeds small configuration texts to the parser and checks names, values, line numbers and
 * messages. The section checks use one-element or two-element allowed sets, and the syntax tests
 * give one error per text.
 */
#include "pkg/cloudprovider/gcfg.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace unicorv::pkg::cloudprovider {
namespace {

TEST(Gcfg, SectionsValuesAndLists) {
  // In the parsed text the token-body value is quoted and holds \" escapes; the doubled
  // backslashes belong to the C++ literal.
  auto vars = ParseGcfg(
      "; comment\n[Global]\nProject-ID = p1 ; trailing\nnode-tags = a\nnode-tags = b\n"
      "token-body = \"  {\\\"x\\\": 1} # kept \"\nmultizone\n[other \"sub\"]\nk=v\n");
  ASSERT_TRUE(vars.ok()) << vars.status().message();
  ASSERT_EQ(vars->size(), 6u);
  EXPECT_EQ((*vars)[0].section, "global");
  EXPECT_EQ((*vars)[0].name, "project-id");
  EXPECT_EQ((*vars)[0].value, "p1");
  // A repeated name is not merged: index 1 holds "a" and index 2 holds "b".
  EXPECT_EQ((*vars)[2].value, "b");
  // Inside quotes the outer blanks and the "#" are part of the value.
  EXPECT_EQ((*vars)[3].value, "  {\"x\": 1} # kept ");
  // "multizone" has no "=", so it reads as true.
  EXPECT_TRUE(*GcfgBool((*vars)[4]));
  EXPECT_EQ((*vars)[5].section, "other");
  EXPECT_EQ((*vars)[5].subsection, "sub");
  EXPECT_EQ((*vars)[0].subsection, "");
}

TEST(Gcfg, SectionHeadersWithAndWithoutVariables) {
  auto sections = GcfgSections("[Global]\nk = v\n[Empty]\n; nothing\n[other \"a \\\"b\\\" c\"]\n[plain two words]\n");
  ASSERT_TRUE(sections.ok()) << sections.status().message();
  ASSERT_EQ(sections->size(), 4u);
  EXPECT_EQ((*sections)[1].name, "empty");
  // Lines count from 1, and the header is listed though only a comment follows it.
  EXPECT_EQ((*sections)[1].line, 3);
  EXPECT_EQ((*sections)[2].subsection, "a \"b\" c");
  // Unquoted words after the section name are joined as written.
  EXPECT_EQ((*sections)[3].subsection, "two words");
  // The header itself is well formed; the open quote in the variable fails the call.
  EXPECT_FALSE(GcfgSections("[global]\nk = \"open\n").ok());
}

// A file of fixed sections refuses one it does not know, even with no
// variable in it, and any subsection; the known ones pass in any case.
TEST(Gcfg, FixedSectionsRefuseUnknownOnesAndSubsections) {
  EXPECT_TRUE(CheckGcfgSections("[GLOBAL]\nk = v\n[Disk]\n", {"global", "disk"}).ok());
  EXPECT_TRUE(CheckGcfgSections("", {"global"}).ok());
  for (const auto& [text, want] : std::vector<std::pair<std::string, std::string>>{
           {"[global]\nk = v\n[Other]\n", "line 3: invalid section \"other\""},
           {"[global \"x\"]\nk = v\n", "line 1: invalid subsection \"x\" of section \"global\""}}) {
    EXPECT_EQ(CheckGcfgSections(text, {"global"}).message(), want) << text;
  }
  EXPECT_FALSE(CheckGcfgSections("[global\n", {"global"}).ok());
}

// What a warning reader skips: every header CheckGcfgSections refuses, in
// file order, also empty ones, and a known section's subsection.
TEST(Gcfg, UnknownSectionsListsWhatTheFixedSetLacks) {
  auto unknown = UnknownGcfgSections("[Other]\n[GLOBAL]\nk = v\n[global \"x\"]\nk = w\n[disk]\n", {"global"});
  ASSERT_TRUE(unknown.ok());
  std::vector<std::pair<std::string, int>> got;
  for (const auto& s : *unknown) got.emplace_back(QuotedGcfgSection(s), s.line);
  // [GLOBAL] is absent because names are lowered before the comparison. The line numbers count
  // variable lines too, so the subsection is at 4.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int>>{
                     {"\"other\"", 1}, {"\"global\" \"x\"", 4}, {"\"disk\"", 6}}));
  EXPECT_TRUE(UnknownGcfgSections("[Global]\nk = v\n", {"global"})->empty());
  EXPECT_FALSE(UnknownGcfgSections("[global\n", {"global"}).ok());
}

TEST(Gcfg, SyntaxErrorsNameTheirLine) {
  // In order: a variable before any section, an unclosed header, an open quote, a name starting
  // with a digit, and an unknown escape.
  for (const char* text : {"k = v\n", "[global\n", "[global]\nk = \"open\n", "[global]\n1k = v\n",
                           "[global]\nk = a\\q\n"}) {
    auto vars = ParseGcfg(text);
    EXPECT_FALSE(vars.ok()) << text;
    if (!vars.ok()) {
      EXPECT_NE(vars.status().message().find("line "), std::string::npos);
    }
  }
  // "_" may stand inside a section name but not begin it.
  EXPECT_FALSE(ParseGcfg("[_x]\nk = v\n").ok());
  auto underscored = ParseGcfg("[Mesos_Cloud]\nk = v\n");
  ASSERT_TRUE(underscored.ok()) << underscored.status().message();
  // The underscore is kept, not turned into a dash, so a reader must compare with "mesos_cloud".
  EXPECT_EQ((*underscored)[0].section, "mesos_cloud");
  // bare is false here, so the value is read, and "maybe" is neither true nor false.
  GcfgVar v{"global", "multizone", "maybe", false, 3};
  EXPECT_FALSE(GcfgBool(v).ok());
}

}  // namespace
}  // namespace unicorv::pkg::cloudprovider
