/*
 * Table-driven checks of the scaling helpers and of Int64Amount, aimed at the edges where 64 bits
 * run out, digits are lost or a sign matters. Failure cases also check that the amount kept its
 * old value, since callers repeat the operation on it in decimal form.
 */
#include "machinery/api/resource/amount.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace unicorv::machinery::api::resource {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(ScaleInt64, PositiveAndNegative) {
  // kMax / 10 + 1 is the smallest base that overflows when multiplied by ten.
  EXPECT_EQ(PositiveScaleInt64(kMax / 10 + 1, 1), std::make_pair(int64_t{0}, false));
  EXPECT_EQ(PositiveScaleInt64(-1, 9), std::make_pair(int64_t{-1000000000}, true));
  // An exponent of 5 has no direct table case, so this goes through the multiplication loop.
  EXPECT_EQ(PositiveScaleInt64(7, 5), std::make_pair(int64_t{700000}, true));
  EXPECT_EQ(PositiveScaleInt64(1, 19), std::make_pair(int64_t{0}, false));

  // The pair 15 and -15 shows that rounding moves away from zero on both sides; kMax over 30
  // places shows the early exit with 1.
  struct Case {
    int64_t base;
    Scale n;
    int64_t want;
    bool exact;
  } cases[] = {
      {15, 1, 2, false}, {-15, 1, -2, false}, {10, 1, 1, true},
      {5, 3, 1, false},  {0, 5, 0, true},     {kMax, 30, 1, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NegativeScaleInt64(c.base, c.n), std::make_pair(c.want, c.exact)) << c.base << " " << c.n;
  }
  EXPECT_EQ(Pow10Int64(18), 1000000000000000000LL);
  EXPECT_EQ(Pow10Int64(19), 0);
  EXPECT_EQ(Pow10Int64(-1), 0);
}

TEST(ScaleInt64, DivideAndRemoveFactors) {
  auto d = DivideByScaleInt64(-1234, 2);
  EXPECT_EQ(d.quotient, -12);
  EXPECT_EQ(d.remainder, -34);
  EXPECT_TRUE(d.exact);
  EXPECT_FALSE(DivideByScaleInt64(5, 18).exact);

  EXPECT_EQ(RemoveInt64Factors(-3000, 10), std::make_pair(int64_t{-3}, 3));
  // 1536 is larger than 1024 but not a multiple of it, so division stops after two factors.
  EXPECT_EQ(RemoveInt64Factors(1536LL << 20, 1024), std::make_pair(int64_t{1536}, 2));
  EXPECT_EQ(RemoveInt64Factors(1025, 1024), std::make_pair(int64_t{1025}, 0));
  EXPECT_EQ(RemoveInt64Factors(std::numeric_limits<int64_t>::min(), 1024).second, 0);
}

TEST(Int64Amount, CmpIsExactAcrossScales) {
  // Gaps of 19 and 20 scales sit on either side of the point where Cmp stops multiplying and
  // decides by sign.
  struct Case {
    Int64Amount a, b;
    int want;
  } cases[] = {
      {{1, 3}, {1000, 0}, 0},
      {{1001, 0}, {1, 3}, 1},
      {{-1001, 0}, {-1, 3}, -1},
      {{1, 20}, {kMax, 0}, 1},        // differs by 20 scales
      {{-1, 19}, {kMax, 0}, -1},      // differs by 19
      {{9, 18}, {kMax, 0}, -1},       // 9e18 < 9.22e18
      {{0, 30}, {-5, 0}, 1},
      {{5, -40}, {5, -41}, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.Cmp(c.b), c.want) << c.a.value << "e" << c.a.scale << " vs " << c.b.value << "e" << c.b.scale;
    // Swapping the operands runs the other scale branch of Cmp and must flip the sign.
    EXPECT_EQ(c.b.Cmp(c.a), -c.want);
  }
}

TEST(Int64Amount, AddSubAndScale) {
  Int64Amount a{kMax, 0};
  EXPECT_FALSE(a.Add({1, 0}));
  EXPECT_EQ(a, (Int64Amount{kMax, 0}));  // unchanged on overflow

  Int64Amount b{1, 3};
  EXPECT_TRUE(b.Add({1, 0}));
  EXPECT_EQ(b, (Int64Amount{1001, 0}));

  Int64Amount zero;
  EXPECT_TRUE(zero.Add({5, -3}));
  EXPECT_EQ(zero, (Int64Amount{5, -3}));

  Int64Amount c{1, 0};
  EXPECT_FALSE(c.Sub({std::numeric_limits<int64_t>::min(), 0}));
  EXPECT_EQ(c, (Int64Amount{1, 0}));

  EXPECT_FALSE(Int64Amount({1000, -3}).AsInt64().second);
  EXPECT_EQ(Int64Amount({1, -6}).AsScaledInt64(0), std::make_pair(int64_t{1}, true));

  // 11 / 10 leaves 1 with a remainder, which rounds to 2 at scale 5.
  auto [r, exact] = Int64Amount{11, 4}.AsScale(5);
  EXPECT_EQ(r, (Int64Amount{2, 5}));
  EXPECT_FALSE(exact);
  EXPECT_EQ(Int64Amount({11, 4}).AsScale(4).first, (Int64Amount{11, 4}));
}

TEST(Int64Amount, CanonicalDigits) {
  // {100, -5} first loses its two zeros and lands on exponent -3; {1, -1} has none to lose and is
  // padded to 100.
  struct Case {
    Int64Amount a;
    std::string digits;
    int64_t exponent;
  } cases[] = {
      {{1, -1}, "100", -3}, {{1500, 0}, "1500", 0}, {{12, 4}, "120", 3},  {{1, 0}, "1", 0},
      {{10, 0}, "10", 0},   {{100, -5}, "1", -3},   {{-2, 1}, "-20", 0},
  };
  for (const auto& c : cases) {
    char buf[kMaxInt64Digits];
    int64_t e;
    size_t n = c.a.CanonicalDigits(buf, &e);
    EXPECT_EQ(std::string(buf, n), c.digits);
    EXPECT_EQ(e, c.exponent);
  }
  char buf[kMaxInt64Digits];
  int64_t e;
  // kMax ends in 7, so no zero can be stripped, and the padding to a multiple of three overflows.
  EXPECT_EQ(Int64Amount({kMax, 1}).CanonicalDigits(buf, &e), 0u);  // needs the decimal form
  int32_t k;
  size_t n = Int64Amount{1536LL << 20, 0}.CanonicalBase1024Digits(buf, &k);
  EXPECT_EQ(std::string(buf, n), "1536");
  EXPECT_EQ(k, 2);
}

}  // namespace
}  // namespace unicorv::machinery::api::resource
