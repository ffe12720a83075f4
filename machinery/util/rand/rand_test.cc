/*
 * Tests the process-wide generator through its public functions. The tests share its state, so the
 * one that needs repeatable draws seeds it itself.
 */
#include "machinery/util/rand/rand.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace unicorv::machinery::util::rand {
namespace {

using ::testing::ElementsAre;

TEST(RandTest, StringUsesOnlyTheAlphabet) {
  EXPECT_EQ(String(0), "");
  std::string s = String(2000);
  ASSERT_EQ(s.size(), 2000u);
  EXPECT_EQ(s.find_first_not_of("bcdfghjklmnpqrstvwxz0123456789"), std::string::npos);
  // These are the first and last letter and digit, so a draw that misses an end of the alphabet
  // shows. In 2000 draws the chance that a given one is absent by luck is below 1 in 10^29.
  for (char c : std::string("bz09")) EXPECT_NE(s.find(c), std::string::npos) << c;
}

TEST(RandTest, SeedRepeatsTheDraws) {
  Seed(42);
  std::string a = String(10);
  int64_t i = Intn(1000);
  Seed(42);
  EXPECT_EQ(String(10), a);
  EXPECT_EQ(Intn(1000), i);
}

TEST(RandTest, PermHoldsEachNumberOnce) {
  EXPECT_TRUE(Perm(0).empty());
  std::vector<int64_t> p = Perm(4);
  std::sort(p.begin(), p.end());
  EXPECT_THAT(p, ElementsAre(0, 1, 2, 3));
}

TEST(RandTest, IntnStaysInRange) {
  for (int k = 0; k < 1000; ++k) {
    int64_t v = Intn(3);
    EXPECT_GE(v, 0);
    EXPECT_LT(v, 3);
  }
  EXPECT_EQ(Intn(1), 0);
}

// The fatal log ends the process, so gtest makes the call in a child process and checks its exit
// code.
TEST(RandDeathTest, IntnRefusesANonPositiveBound) {
  EXPECT_EXIT(Intn(0), ::testing::ExitedWithCode(255), "");
}

}  // namespace
}  // namespace unicorv::machinery::util::rand
