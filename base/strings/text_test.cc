/*
 * Checks the text helpers with tables of inputs and expected results, streaming the input into the
 * failure message so that a miss names its row. Split's pieces are compared directly and then fed
 * to Join, which must give the text back. Trimming runs twice over the same rows with different
 * byte sets.
 */
#include "base/strings/text.h"

#include <gtest/gtest.h>

namespace unicorv::base::strings {
namespace {

using V = std::vector<std::string_view>;

TEST(TextTest, Split) {
  struct Case {
    std::string_view in;
    V out;
  } cases[] = {
      {"", {""}},
      {"a", {"a"}},
      {"a,b", {"a", "b"}},
      {",", {"", ""}},
      {"a,,b,", {"a", "", "b", ""}},
      {"\xc4,\x80", {"\xc4", "\x80"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Split(c.in, ','), c.out) << c.in;
}

TEST(TextTest, JoinIsTheInverseOfSplit) {
  // This holds because Split keeps empty pieces: "a,,b," gives four, and Join puts three
  // separators back between them.
  for (std::string_view s : {"", "a", "a,b", ",", "a,,b,"}) EXPECT_EQ(Join(Split(s, ','), ","), s);
  EXPECT_EQ(Join(std::vector<std::string>{"x", "y", "z"}, "; "), "x; y; z");
  EXPECT_EQ(Join(std::vector<std::string>{}, "; "), "");
}

TEST(TextTest, TrimAndLower) {
  struct Case {
    // `blanks` is what stays when only space and tab are cut, so "\ta\n" keeps its newline there.
    std::string_view in, space, blanks;
  } cases[] = {
      {"", "", ""},
      {" \t\n\v\f\r", "", "\n\v\f\r"},
      {"  a b  ", "a b", "a b"},
      {"\ta\n", "a", "a\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.space) << c.in;
    EXPECT_EQ(Trim(c.in, " \t"), c.blanks) << c.in;
  }
  // The last two bytes are an upper-case letter in UTF-8, left alone because only ASCII is folded.
  EXPECT_EQ(ToLower("MiXeD-09_\xc3\x89"), "mixed-09_\xc3\x89");
}

TEST(TextTest, EqualFold) {
  struct Case {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"", "", true},         {"Content-Type", "content-type", true}, {"X-A", "x-a", true},
      {"x-a", "x-b", false},  {"abc", "ab", false},                   {"\xc3\x89", "\xc3\xa9", false},
      {"[", "{", false},      {"@", "`", false},  // neighbours of the letters are not letters
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " " << c.b;
  // Reads nothing past either view: a prefix of a longer text compares alone.
  std::string_view text = "HTTP://x";
  EXPECT_TRUE(EqualFold(text.substr(0, 7), "http://"));
}

TEST(Text, ParseDecimalIntTakesASignedWholeNumberOnly) {
  const struct {
    std::string_view text;
    std::optional<int64_t> n;
  } cases[] = {
      {"0", 0},           {"42", 42},          {"+42", 42},         {"-7", -7},
      {"", std::nullopt}, {"+", std::nullopt}, {"+-5", std::nullopt}, {"-+5", std::nullopt},
      {" 1", std::nullopt}, {"1 ", std::nullopt}, {"0x10", std::nullopt}, {"1.5", std::nullopt},
      {"9223372036854775807", INT64_MAX}, {"9223372036854775808", std::nullopt},
  };
  // The largest int64_t parses, and one more gives nullopt instead of wrapping or clamping.
  for (const auto& c : cases) EXPECT_EQ(ParseDecimalInt(c.text), c.n) << c.text;
}

}  // namespace
}  // namespace unicorv::base::strings
