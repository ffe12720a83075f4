/*
 * Checks the list helpers; as the shuffle is random, its result is compared only after sorting.
 */
#include "pkg/util/slice/slice.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace unicorv::pkg::util::slice {
namespace {

TEST(SliceTest, SortShuffleContains) {
  std::vector<std::string> s{"b", "a", "B"};
  // The addresses are compared to show that the same list comes back, not a copy.
  EXPECT_EQ(&SortStrings(s), &s);
  // Byte order puts capitals first: 'B' is 66, 'a' is 97.
  EXPECT_EQ(s, (std::vector<std::string>{"B", "a", "b"}));
  std::vector<std::string> in{"1", "2", "3", "4", "5"};
  auto shuffled = ShuffleStrings(in);
  EXPECT_EQ(in, (std::vector<std::string>{"1", "2", "3", "4", "5"})) << "input unchanged";
  std::sort(shuffled.begin(), shuffled.end());
  EXPECT_EQ(shuffled, in) << "a permutation";
  EXPECT_TRUE(ShuffleStrings({}).empty());
  EXPECT_TRUE(ContainsString({"a", "Foo"}, "a"));
  EXPECT_FALSE(ContainsString({"Foo"}, "foo"));
  EXPECT_TRUE(ContainsString({"Foo"}, "foo", [](const std::string& x) {
    std::string l = x;
    for (char& c : l) c = static_cast<char>(std::tolower(c));
    return l;
  }));
}

}  // namespace
}  // namespace unicorv::pkg::util::slice
