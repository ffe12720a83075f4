/*
 * Checks the sets with small literal inputs, comparing contents mostly through List(), whose
 * sorted result makes exact element order a fair expectation despite the hash storage. Each test
 * builds its own sets, so the tests share no state and can run in any order.
 */
#include "machinery/util/sets/sets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <unordered_map>

namespace unicorv::machinery::util::sets {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

TEST(SetTest, DuplicatesCollapseAndListIsSorted) {
  String s = NewString("b", "a", "b");
  EXPECT_EQ(s.Len(), 2);
  EXPECT_THAT(s.List(), ElementsAre("a", "b"));
  EXPECT_THAT(NewInt(10, -3, 2).List(), ElementsAre(-3, 2, 10));
  // Bytes decide the order: the empty text is a prefix of all others, and "B" (0x42) sorts before
  // "a" (0x61).
  EXPECT_THAT(NewString("b", "B", "a", "").List(), ElementsAre("", "B", "a", "b")) << "byte-wise";
  EXPECT_THAT(NewString("x", "y").UnsortedList(), UnorderedElementsAre("x", "y"));
}

TEST(SetTest, MembershipQueries) {
  String s = NewString("a", "b");
  EXPECT_TRUE(s.HasAll());
  EXPECT_FALSE(s.HasAny());
  EXPECT_TRUE(s.HasAll("a", "b"));
  EXPECT_FALSE(s.HasAll("a", "c"));
  EXPECT_TRUE(s.HasAny("c", "b"));
  s.Insert("c");
  // Deleting the absent "zzz" does nothing, so only "a" leaves the set.
  s.Delete("a", "zzz");
  EXPECT_THAT(s.List(), ElementsAre("b", "c"));
}

TEST(SetTest, AlgebraReturnsNewSetsAndLeavesOperandsAlone) {
  Int64 a = NewInt64(1, 2, 3);
  Int64 b = NewInt64(2, 3, 4, 5);
  Int64 empty;
  EXPECT_THAT(a.Difference(b).List(), ElementsAre(1));
  EXPECT_THAT(b.Difference(a).List(), ElementsAre(4, 5));
  EXPECT_THAT(a.Union(b).List(), ElementsAre(1, 2, 3, 4, 5));
  EXPECT_THAT(a.Intersection(b).List(), ElementsAre(2, 3));
  // Intersection walks the smaller operand, here a with 3 members against 4, so both call
  // directions must give the same members.
  EXPECT_THAT(b.Intersection(a).List(), ElementsAre(2, 3));
  EXPECT_THAT(a.Difference(a).List(), IsEmpty());
  EXPECT_TRUE(a.Union(empty).Equal(a));
  EXPECT_THAT(a.Intersection(empty).List(), IsEmpty());
  EXPECT_THAT(empty.Intersection(a).List(), IsEmpty());
  // The operands are read again after all operations, which would expose one that changed its
  // input.
  EXPECT_THAT(a.List(), ElementsAre(1, 2, 3));
  EXPECT_THAT(b.List(), ElementsAre(2, 3, 4, 5));
}

TEST(SetTest, SupersetAndEquality) {
  EXPECT_TRUE(String().Equal(String()));
  String s = NewString("a", "b");
  String copy = s;
  EXPECT_TRUE(s.Equal(copy));
  copy.Insert("c");
  EXPECT_FALSE(s.Equal(copy));
  EXPECT_TRUE(copy.IsSuperset(s));
  EXPECT_FALSE(s.IsSuperset(copy));
  EXPECT_TRUE(s.IsSuperset(String()));
}

TEST(SetTest, PopAnyEmptiesTheSet) {
  String s = NewString("only");
  // With a single member, the otherwise unspecified choice of PopAny is certain.
  EXPECT_EQ(s.PopAny(), std::make_pair(std::string("only"), true));
  EXPECT_EQ(s.Len(), 0);
  EXPECT_EQ(s.PopAny(), std::make_pair(std::string(), false));
  Int i;
  EXPECT_EQ(i.PopAny(), std::make_pair(int64_t{0}, false));
}

TEST(SetTest, StringKeySetTakesTheMapKeys) {
  std::map<std::string, int> m{{"x", 1}, {"y", 2}};
  EXPECT_THAT(StringKeySet(m).List(), ElementsAre("x", "y"));
  std::unordered_map<std::string, std::vector<int>> u{{"k", {}}};
  EXPECT_THAT(StringKeySet(u).List(), ElementsAre("k"));
}

}  // namespace
}  // namespace unicorv::machinery::util::sets
