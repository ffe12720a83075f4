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
  for (std::string_view s : {"", "a", "a,b", ",", "a,,b,"}) EXPECT_EQ(Join(Split(s, ','), ","), s);
  EXPECT_EQ(Join(std::vector<std::string>{"x", "y", "z"}, "; "), "x; y; z");
  EXPECT_EQ(Join(std::vector<std::string>{}, "; "), "");
}

TEST(TextTest, TrimAndLower) {
  struct Case {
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
  EXPECT_EQ(ToLower("MiXeD-09_\xc3\x89"), "mixed-09_\xc3\x89");
}

}  // namespace
}  // namespace unicorv::base::strings
