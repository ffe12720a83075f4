/*
 * Checks parsing, matching, escaping and rewriting of field selectors, mostly through their
 * printed form. Because parsing sorts the terms, expected texts are in sorted order rather than in
 * the order of the input. The error cases compare whole messages, and the fatal variant of the
 * parser runs as a death test.
 */
#include "machinery/fields/fields.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log.h"

namespace unicorv::machinery::fields {
namespace {

// On a failed parse this records the error and returns the empty selector, so the calling test
// carries on instead of reading a missing value.
Selector P(std::string_view text) {
  auto s = ParseSelector(text);
  EXPECT_TRUE(s.ok()) << text << ": " << s.status().message();
  return s.ok() ? *s : Selector();
}

TEST(ParseSelector, TextsAndTerms) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"b=1,a=2", "a=2,b=1"},
      {"a==b", "a=b"},
      {"a=1,,b=2", "a=1,b=2"},
      {"=", ""},
      {"a=b\\,c", "a=b\\,c"},
      {"a\\,b=c", "a\\,b=c"},
      {"a!b=c", "a!b=c"},
      {"a!=b", "a!=b"},
      {"a=\xc3\xa9", "a=\xc3\xa9"},
  };
  // The printed form is normalized: "==" comes out as "=", empty terms vanish, and the terms are
  // sorted.
  for (const auto& c : cases) EXPECT_EQ(P(c.in).String(), c.out) << c.in;
  EXPECT_TRUE(P("").Empty());
  EXPECT_TRUE(P("=").Empty());
  EXPECT_THAT(P("a==b").GetRequirements(), ::testing::ElementsAre(Requirement{"=", "a", "b"}));
  EXPECT_THAT(P("a=b\\,c").GetRequirements(), ::testing::ElementsAre(Requirement{"=", "a", "b,c"}));
  // Escapes are undone in values only; in a field the backslash stays part of the name.
  EXPECT_THAT(P("a\\,b=c").GetRequirements(), ::testing::ElementsAre(Requirement{"=", "a\\,b", "c"}));
  EXPECT_THAT(P("a=1,,b=2").GetRequirements(), ::testing::SizeIs(2));
}

TEST(ParseSelector, MatchingAndExactMatch) {
  Set none;
  Set a_b{{"a", "b"}};
  EXPECT_TRUE(P("a!=b").Matches(none));
  EXPECT_FALSE(P("a!=b").Matches(a_b));
  // A missing field reads as "", so it equals the empty value.
  EXPECT_TRUE(P("a=").Matches(none));
  EXPECT_TRUE(P("a=b").Matches(a_b));
  EXPECT_FALSE(P("a=b,c=d").Matches(a_b));
  EXPECT_TRUE(P("").Matches(a_b));

  // Both terms pin the field, and the first in sorted order wins.
  EXPECT_EQ(P("a=1,a=2").RequiresExactMatch("a"), "1");
  EXPECT_EQ(P("a!=1").RequiresExactMatch("a"), std::nullopt);
  EXPECT_EQ(P("b=1").RequiresExactMatch("a"), std::nullopt);
}

// In the first case the term splits at the first '=', which leaves "b=c" as a value with a bare
// '=' (code 61). The lone invalid byte fails for want of an operator, before any decoding, so the
// message shows it unchanged.
TEST(ParseSelector, Errors) {
  struct Case {
    std::string in;
    std::string error;
  } cases[] = {
      {"a=b=c", "invalid field selector: unescaped character in value: 61"},
      {"a=b\\", "invalid field selector: invalid escape sequence: \\"},
      {"a=b\\x", "invalid field selector: invalid escape sequence: \\x"},
      {"abc", "invalid selector: 'abc'; can't understand 'abc'"},
      {"a=1,xyz", "invalid selector: 'a=1,xyz'; can't understand 'xyz'"},
      {"\xff", "invalid selector: '\xff'; can't understand '\xff'"},
      {"a=\xff\\q", "invalid field selector: invalid escape sequence: \\q"},
  };
  for (const auto& c : cases) {
    auto s = ParseSelector(c.in);
    ASSERT_FALSE(s.ok()) << c.in;
    EXPECT_EQ(s.status().message(), c.error);
  }
  // The statement runs in a child process, so logging is set up inside it.
  EXPECT_DEATH(
      {
        base::InitLogging();
        ParseSelectorOrDie("abc");
      },
      "invalid selector: 'abc'; can't understand 'abc'");
}

TEST(Escaping, RoundTrip) {
  // '!' needs no escape: in a value it cannot be taken for an operator, since the term has already
  // been split.
  EXPECT_EQ(EscapeValue("a\\b,c=d!"), "a\\\\b\\,c\\=d!");
  for (const char* v : {"", "plain", "a\\b,c=d!", "==,,\\\\", "caf\xc3\xa9=1"}) {
    auto back = UnescapeValue(EscapeValue(v));
    ASSERT_TRUE(back.ok()) << v;
    EXPECT_EQ(*back, v);
  }
  EXPECT_EQ(UnescapeValue("a,b").status().message(), "invalid field selector: unescaped character in value: 44");
  // The escaped comma matters, as text without special characters is returned before any byte is
  // decoded.
  EXPECT_EQ(*UnescapeValue("\xff\\,"), "\xEF\xBF\xBD,");  // invalid bytes read as U+FFFD
}

TEST(Selector, TransformAndFromSet) {
  // Covers the three outcomes of a transform: an error, an empty pair that drops the term, and a
  // new name.
  TransformFunc rename = [](const std::string& f, const std::string& v) -> base::Result<std::pair<std::string, std::string>> {
    if (f == "bad") return base::InvalidArgument("no field bad");
    if (f == "drop") return std::make_pair(std::string(), std::string());
    return std::make_pair("spec." + f, v);
  };
  auto t = P("a=1,b!=2,drop=x").Transform(rename);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->String(), "spec.a=1,spec.b!=2");
  // The term a=1 is renamed first, yet the error from the second discards the whole result and
  // arrives with its text unchanged.
  EXPECT_EQ(P("a=1,bad=2").Transform(rename).status().message(), "no field bad");
  EXPECT_TRUE(P("drop=1").Transform(rename)->Empty());

  Selector one = SelectorFromSet(Set{{"a", "1"}});
  EXPECT_EQ(one, Selector::HasTerm("a", "1"));  // a single term, not a conjunction
  EXPECT_EQ(AsSelector(Set{{"a", "1"}}), one);
  EXPECT_TRUE(SelectorFromSet(Set{}).Empty());
  EXPECT_TRUE(SelectorFromSet(Set{}).Matches(Set{{"x", "y"}}));
  // Sorted as whole entries: '.' comes before '=', so a.b leads although the map holds a first.
  EXPECT_EQ(SetString(Set{{"a", "1"}, {"a.b", "2"}}), "a.b=2,a=1");
}

}  // namespace
}  // namespace unicorv::machinery::fields
