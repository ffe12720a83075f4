/*
 * Exercises Quantity through tables of worked values and through a randomised comparison of its
 * 64-bit and decimal forms. Text goes in through the parser, usually by way of the small parsing
 * helper, and results are read back as printed text, as numeric comparisons, or through the two
 * ForTest accessors that reveal which form holds the value. Since equality ignores format and kept
 * text, tests that care about those check them separately. The JSON and protobuf tests go through
 * the same parser and also check that failed reads leave the target untouched. Each test builds
 * its own quantities, so they do not depend on running order.
 */
#include "machinery/api/resource/quantity.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>

#include "base/log.h"

namespace unicorv::machinery::api::resource {
namespace {

// These two limits are where the 64-bit form ends: one step past either must move to the decimal
// form in arithmetic, and must saturate when read as an integer.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Records a non-fatal failure and returns zero when the text does not parse, so it can be used
// inside expressions. A fatal ASSERT is not possible here because the function returns a value.
Quantity Q(std::string_view s) {
  auto q = ParseQuantity(s);
  EXPECT_TRUE(q.ok()) << s << ": " << q.status().ToString();
  return q.ok() ? *q : Quantity();
}

// String() may hand back the kept input text, which would hide a formatting error. This goes past
// it and forces the text to be computed from the value.
std::string Canonical(const Quantity& q) {
  std::string out;
  q.AppendCanonical(out);
  return out;
}

TEST(ParseQuantity, TextFormsAndCanonicalRewriting) {
  struct Case {
    const char* in;
    Format format;
    const char* printed;
    bool kept;  // the input text itself became the printed text
  } cases[] = {
      {"0", Format::kDecimalSI, "0", true},
      {"100m", Format::kDecimalSI, "100m", true},
      {"0.1", Format::kDecimalSI, "100m", false},
      {".5", Format::kDecimalSI, "500m", false},
      {"1.5", Format::kDecimalSI, "1500m", false},
      {"1.500", Format::kDecimalSI, "1.500", true},
      {"1000", Format::kDecimalSI, "1k", false},
      {"1500", Format::kDecimalSI, "1500", true},
      {"2k", Format::kDecimalSI, "2k", true},
      {"-1.5", Format::kDecimalSI, "-1500m", false},
      {"01", Format::kDecimalSI, "01", true},
      {"5.", Format::kDecimalSI, "5.", true},
      {"1n", Format::kDecimalSI, "1n", true},
      {"0.0000000001", Format::kDecimalSI, "1n", false},
      {"-0.0000000001", Format::kDecimalSI, "-1n", false},
      {"1e3", Format::kDecimalExponent, "1e3", true},
      {"1E3", Format::kDecimalExponent, "1E3", true},
      {"1000e0", Format::kDecimalExponent, "1e3", false},
      {"1.5e3", Format::kDecimalExponent, "1500", false},
      {"2.5e-1", Format::kDecimalExponent, "250e-3", false},
      {"1e-10", Format::kDecimalExponent, "1e-9", false},
      {"1e4", Format::kDecimalExponent, "10e3", false},
      {"1e20", Format::kDecimalExponent, "100e18", false},
      {"1e-7", Format::kDecimalExponent, "100e-9", false},
      {"1Ki", Format::kBinarySI, "1Ki", true},
      {"+1Ki", Format::kBinarySI, "+1Ki", true},
      {"8Ki", Format::kBinarySI, "8Ki", false},
      {"1024Ki", Format::kBinarySI, "1Mi", false},
      {"100Mi", Format::kBinarySI, "100Mi", true},
      {"1536Mi", Format::kBinarySI, "1536Mi", false},
      {"1.5Gi", Format::kBinarySI, "1536Mi", false},
      {"0.5Mi", Format::kBinarySI, "512Ki", false},
      {"0.5Ki", Format::kBinarySI, "512", false},
      {"-0.5Ki", Format::kBinarySI, "-512", false},
      {"1.1Ki", Format::kBinarySI, "1126400m", false},
      {"5Pi", Format::kBinarySI, "5Pi", false},
      {"7Ei", Format::kBinarySI, "7Ei", false},
      {"8Ei", Format::kBinarySI, "9223372036854775807", false},
      {"10Ei", Format::kBinarySI, "9223372036854775807", false},
      {"123456789012Ki", Format::kBinarySI, "123456789012Ki", false},
      {"1234567890123456789", Format::kDecimalSI, "1234567890123456789", false},
      {"E", Format::kDecimalSI, "0", false},
      {"1E", Format::kDecimalSI, "1E", true},
      {"1000E", Format::kDecimalSI, "1e21", false},  // beyond the suffix table
      // A number part without digits reads as zero.
      {"+", Format::kDecimalSI, "0", false},
      {"-", Format::kDecimalSI, "0", false},
      {".", Format::kDecimalSI, "0", false},
      {"-000", Format::kDecimalSI, "0", false},
      {"Ki", Format::kBinarySI, "0", false},
      {"e3", Format::kDecimalExponent, "0", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Quantity q = Q(c.in);
    EXPECT_EQ(q.format(), c.format);
    EXPECT_EQ(q.String(), c.printed);
    // Kept rows are left out because their text need not be canonical: "1.500" prints as typed,
    // while its computed text would be "1500m", as for "1.5".
    if (!c.kept) {
      EXPECT_EQ(Canonical(q), c.printed);
    }
    // The printed text reads back as the same value.
    EXPECT_EQ(Q(q.String()).Cmp(q), 0);
  }
}

TEST(ParseQuantity, Representation) {
  // The point is dropped and counted in the scale: 1.5 becomes 15 * 10^-1. An exponent is added to
  // that, so 1.5e3 becomes 15 * 10^(3-1) = 15 * 10^2.
  EXPECT_EQ(Q("1.5").AmountForTest(), (Int64Amount{15, -1}));
  EXPECT_EQ(Q("1.5e3").AmountForTest(), (Int64Amount{15, 2}));
  EXPECT_EQ(Q("1Ki").AmountForTest(), (Int64Amount{1024, 0}));
  EXPECT_FALSE(Q("1536Mi").IsDecimal());
  // Whole positive binary amounts stay in the 64-bit form.
  EXPECT_EQ(Q("1.5Gi").AmountForTest(), (Int64Amount{1610612736, 0}));
  // 5Pi is 5 * 2^50, which still fits in 64 bits; 8Ei is 2^63, one more than the largest int64, so
  // it does not stay in that form.
  EXPECT_EQ(Q("5Pi").AmountForTest(), (Int64Amount{5LL << 50, 0}));
  EXPECT_TRUE(Q("8Ei").IsDecimal());
  // A negative fractional binary amount takes the decimal form even though it is whole: -1.5 *
  // 2^30 = -1610612736, with the one decimal place of the input still visible in the scale.
  EXPECT_EQ(Q("-1.5Gi").DecimalForTest(), "-1610612736.0");
  // In thousands the value is -1610612.736. Rounding up gives -1610612, where rounding away from
  // zero would give -1610613, so this line tells the two rules apart.
  EXPECT_EQ(Q("-1.5Gi").ScaledValue(kKilo), -1610612);  // the decimal form rounds up
  // Digits finer than 1n round away from zero during parsing, for both signs, so a tiny nonzero
  // amount never becomes zero.
  EXPECT_EQ(Q("-0.0000000001").DecimalForTest(), "-0.000000001");
  EXPECT_EQ(Q("1e-10").DecimalForTest(), "0.000000001");
  EXPECT_EQ(Q("1.1Ki").DecimalForTest(), "1126.4");
  EXPECT_TRUE(Q("123456789012.1Ki").IsDecimal());
  EXPECT_TRUE(Q("1234567890123456789").IsDecimal());
}

TEST(ParseQuantity, Errors) {
  // One digit over the limit; the table uses it both before and after the point, since each side
  // is bounded on its own.
  const std::string many_digits(kMaxDigits + 1, '7');
  // Input is a std::string so that a row can hold an embedded NUL. "1K" fits the pattern's
  // character set but is no known suffix, hence the suffix error. "10e1000" has an allowed
  // exponent, yet its value is 10^1001 and so reaches the magnitude bound.
  struct Case {
    std::string in;
    const base::Status& want;
  } cases[] = {
      {"", ErrQuantityFormat()},
      {"1Z", ErrQuantityFormat()},
      {"abc", ErrQuantityFormat()},
      {"1.5.5", ErrQuantityFormat()},
      {"1e3.5", ErrQuantityFormat()},
      {"1 ", ErrQuantityFormat()},
      {" 1", ErrQuantityFormat()},
      {"1\n", ErrQuantityFormat()},  // the pattern's "$" is the end of the text, not of a line
      {"1Gi\n", ErrQuantityFormat()},
      {"1\xc3\xa9", ErrQuantityFormat()},
      {std::string("1\0", 2), ErrQuantityFormat()},
      {"1K", ErrQuantitySuffix()},
      {"1ki", ErrQuantitySuffix()},
      {"1Ki5", ErrQuantitySuffix()},
      {"1e", ErrQuantitySuffix()},
      {"1e+", ErrQuantitySuffix()},
      {"1mi", ErrQuantitySuffix()},
      {".Pi", ErrQuantityNumeric()},
      // Exponents are bounded instead of cut to 32 bits or grown without limit.
      {"1e1001", ErrQuantitySuffix()},
      {"1e-1001", ErrQuantitySuffix()},
      {"1e4294967296", ErrQuantitySuffix()},
      {"1e99999999999999999999999", ErrQuantitySuffix()},
      {"10e1000", ErrQuantitySuffix()},
      {"01000e999", ErrQuantitySuffix()},
      {many_digits, ErrQuantityNumeric()},
      {"1." + many_digits, ErrQuantityNumeric()},
  };
  for (const auto& c : cases) {
    auto q = ParseQuantity(c.in);
    ASSERT_FALSE(q.ok()) << c.in;
    EXPECT_EQ(q.status(), c.want) << c.in;
  }
  EXPECT_EQ(ErrQuantityFormat().message(),
            "quantities must match the regular expression "
            "'^([+-]?[0-9.]+)([eEinumkKMGTP]*[-+]?[0-9]*)$'");
}

TEST(ParseQuantity, ExponentLimitsAreUsable) {
  // Printed exponents are multiples of three, so 10^1000 is written as 10 * 10^999.
  EXPECT_EQ(Q("1e1000").String(), "10e999");
  EXPECT_EQ(Q("1e-1000").String(), "1e-9");  // nothing below 1n survives
  Quantity big = Q("1e1000");
  // The sum differs from 10^1000 only in its last of 1001 digits, so the comparison below holds
  // only if addition and comparison drop nothing.
  big.Add(Q("1"));
  EXPECT_EQ(big.Cmp(Q("1e1000")), 1);
  EXPECT_EQ(big.Value(), kMax);
}

TEST(QuantityArithmetic, AddSubAndFormats) {
  Quantity a(1, 0, Format::kDecimalSI);
  a.Add(Q("500m"));
  // The operands are brought to the finer scale before adding: 1 becomes 1000 * 10^-3, plus 500 *
  // 10^-3 makes 1500 * 10^-3.
  EXPECT_EQ(a.AmountForTest(), (Int64Amount{1500, -3}));
  EXPECT_EQ(a.String(), "1500m");
  EXPECT_EQ(a.format(), Format::kDecimalSI);

  // A zero receiver adopts the other operand's format, for subtraction too. Without that, the
  // unset format would print these results as plain decimal numbers instead of with Gi or Ki.
  Quantity z;
  z.Add(Q("1Gi"));
  EXPECT_EQ(z.String(), "1Gi");
  Quantity z2;
  z2.Sub(Q("1Ki"));
  EXPECT_EQ(z2.String(), "-1Ki");

  Quantity big(kMax, 0, Format::kDecimalSI);
  big.Add(Quantity(1, 0, Format::kDecimalSI));
  EXPECT_TRUE(big.IsDecimal());
  EXPECT_EQ(big.String(), "9223372036854775808");
  big.Sub(Quantity(1, 0, Format::kDecimalSI));
  EXPECT_EQ(big.String(), "9223372036854775807");

  Quantity kept = Q("100m");
  kept.Add(Q("0"));
  EXPECT_EQ(kept.String(), "100m");  // recomputed, the same text

  // The negation of the smallest int64 is 2^63, which has no int64 value, so negating in place
  // would overflow. The result must come out through the decimal form.
  Quantity m(kMin, 0, Format::kDecimalSI);
  m.Neg();
  EXPECT_EQ(m.String(), "9223372036854775808");
}

TEST(QuantityArithmetic, Compare) {
  EXPECT_EQ(Q("1Gi").Cmp(Q("1024Mi")), 0);
  EXPECT_EQ(Q("1").Cmp(Q("1000m")), 0);
  Quantity mi = Q("1536Mi");
  EXPECT_EQ(mi.Cmp(Q("1.5Gi")), 0);
  EXPECT_EQ(mi.String(), "1536Mi");
  EXPECT_TRUE(Q("1Gi") == Q("1024Mi"));
  // Equal because parsing has already rounded 1e-10 up to 1n, not because comparison is
  // approximate.
  EXPECT_EQ(Q("1n").Cmp(Q("1e-10")), 0);
  EXPECT_EQ(Q("-1").Cmp(Q("1e-10")), -1);
  EXPECT_EQ(Q("1e1000").Cmp(Q("9223372036854775807")), 1);
  EXPECT_EQ(Q("2").CmpInt64(2), 0);
  EXPECT_EQ(Q("1.5Gi").CmpInt64(1610612737), -1);
}

// Values that fit are rounded, and those that do not are pinned to a limit: 1500m reads as 2, 1e19
// as the maximum. The "-1.0000000001" row is parsed to -1.000000001 in the decimal form, where
// rounding up gives -1 and -1000 rather than -2 and -1001.
TEST(QuantityArithmetic, ValuesSaturateInsteadOfReadingZero) {
  struct Case {
    const char* in;
    int64_t value, milli;
  } cases[] = {
      {"1500m", 2, 1500},
      {"-1500m", -2, -1500},
      {"1n", 1, 1},
      {"100m", 1, 100},
      {"-1.0000000001", -1, -1000},
      {"1e19", kMax, kMax},
      {"-1e19", kMin, kMin},
      {"9223372036854775807", kMax, kMax},
      {"8Ei", kMax, kMax},
      {"9223372036854775808", kMax, kMax},
      {"-9223372036854775809", kMin, kMin},
      {"1e1000", kMax, kMax},
      {"1e-1000", 1, 1},
  };
  for (const auto& c : cases) {
    Quantity q = Q(c.in);
    EXPECT_EQ(q.Value(), c.value) << c.in;
    EXPECT_EQ(q.MilliValue(), c.milli) << c.in;
  }
  // The decimal form rounds toward positive infinity.
  EXPECT_EQ(Q("-0.000000002").ToDec().MilliValue(), 0);
  EXPECT_EQ(Q("-0.000000002").MilliValue(), -1);  // the 64-bit form away from zero
  EXPECT_EQ(Q("5").AsInt64(), 5);
  EXPECT_EQ(Q("1e19").AsInt64(), std::nullopt);
  // The value is whole, but it is stored as 1000 * 10^-3, and a negative scale yields no result
  // even then.
  EXPECT_EQ(Q("1000m").AsInt64(), std::nullopt);
  EXPECT_EQ(Q("1.1Ki").AsInt64(), std::nullopt);
  EXPECT_EQ(Q("1.5Gi").AsInt64(), 1610612736);
  // 1048576 / 1000 = 1048.576, which rounds to 1049.
  EXPECT_EQ(Q("1Mi").ScaledValue(kKilo), 1049);
}

TEST(QuantityArithmetic, RoundUpSetAndCopy) {
  Quantity n = Q("1n");
  EXPECT_FALSE(n.RoundUp(kMilli));
  EXPECT_EQ(n.String(), "1m");
  Quantity two = Q("2");
  EXPECT_TRUE(two.RoundUp(0));
  Quantity nine(-9, 0, Format::kDecimalSI);
  // Rounding to tens moves -9 away from zero to -10, stored as -1 * 10^1; the false result reports
  // that the value changed.
  EXPECT_FALSE(nine.RoundUp(1));
  EXPECT_EQ(nine.AmountForTest(), (Int64Amount{-1, 1}));
  Quantity dec = Q("1.1Ki");
  EXPECT_FALSE(dec.RoundUp(0));
  EXPECT_EQ(dec.String(), "1127");

  Quantity bin = Q("1Ki");
  // Setting a value must drop the kept text "1Ki", or the quantity would go on printing its old
  // value.
  bin.Set(5);
  EXPECT_EQ(bin.format(), Format::kBinarySI);
  EXPECT_EQ(bin.String(), "5");

  // Copies are independent in both forms.
  for (const char* text : {"1", "1.5Gi"}) {
    Quantity src = Q(text);
    Quantity copy = src;
    copy.Add(Q("1"));
    EXPECT_EQ(src.Cmp(Q(text)), 0) << text;
    EXPECT_EQ(copy.Cmp(src), 1) << text;
  }
}

// The 64-bit fast paths must agree with the decimal form on every operation.
TEST(QuantityArithmetic, FastPathAgreesWithDecimalForm) {
  // The seed appears in every failure message, so a failing random run can be repeated with the
  // same inputs.
  const uint32_t seed = ::testing::UnitTest::GetInstance()->random_seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  auto pick = [&]() {
    static const int64_t kEdges[] = {0, 1, -1, kMax, kMin + 1, kMax / 10, 999, 1000, -1000, 1024, 1536};
    // About a third of the picks are edge values. The others are shifted right by 0 to 63 bits,
    // which spreads them over all magnitudes; unshifted 64-bit values would nearly all be huge.
    int64_t v = rng() % 3 == 0 ? kEdges[rng() % std::size(kEdges)] : static_cast<int64_t>(rng()) >> (rng() % 64);
    // Gives scales from -30 to 30, wide enough that aligning two amounts often overflows 64 bits
    // and forces the fallback to decimal.
    Scale s = static_cast<Scale>(static_cast<int>(rng() % 61) - 30);
    Format f = static_cast<Format>(rng() % 4);
    return Quantity(v, s, f);
  };
  for (int i = 0; i < 20000; ++i) {
    Quantity a = pick(), b = pick();
    Quantity da = a, db = b;
    da.ToDec();
    db.ToDec();
    ASSERT_EQ(a.Cmp(b), da.Cmp(db)) << a.String() << " vs " << b.String();
    ASSERT_EQ(a.Sign(), da.Sign());
    ASSERT_EQ(a.String(), da.String()) << a.AmountForTest().value << "e" << a.AmountForTest().scale;

    // The sum may itself overflow into the decimal form, so results are compared by value and not
    // by form.
    Quantity sum = a, dsum = da;
    sum.Add(b);
    dsum.Add(db);
    ASSERT_EQ(sum.Cmp(dsum), 0) << a.String() << " + " << b.String();
    Quantity diff = a, ddiff = da;
    diff.Sub(b);
    ddiff.Sub(db);
    ASSERT_EQ(diff.Cmp(ddiff), 0) << a.String() << " - " << b.String();

    // Whole values agree wherever both forms round the same way.
    Scale s = static_cast<Scale>(static_cast<int>(rng() % 25) - 12);
    // Negative amounts are left out because the forms differ there by design: -1.5 reads as -2 in
    // the 64-bit form and -1 in the decimal form.
    if (a.Sign() >= 0) {
      ASSERT_EQ(a.ScaledValue(s), da.ScaledValue(s)) << a.String() << " at " << s;
    }
    // Printed texts read back as the same value (texts are read to 1n, so
    // only for amounts no finer than that).
    if (a.AmountForTest().scale >= kNano && b.AmountForTest().scale >= kNano) {
      ASSERT_EQ(Q(sum.String()).Cmp(sum), 0) << sum.String();
      ASSERT_EQ(Q(a.String()).Cmp(a), 0) << a.String();
    }
  }
}

TEST(QuantityCanonical, UnsetFormatPrintsExponent) {
  EXPECT_EQ(Quantity(1500, 0, Format::kUnset).String(), "1500");
  // 1.5 is not whole at exponent 0, so it drops to the next multiple of three: 1500 * 10^-3.
  EXPECT_EQ(Quantity(15, -1, Format::kUnset).String(), "1500e-3");
  // No decimal suffix is smaller than n, so a finer amount falls back to an exponent despite its
  // format.
  EXPECT_EQ(Quantity(1, -12, Format::kDecimalSI).String(), "1e-12");
  // Binary texts read back capped at 2^63-1, so larger binary amounts print
  // in decimal and keep their value.
  Quantity huge = Q("8Ei");  // capped
  EXPECT_EQ(huge.String(), "9223372036854775807");
  // Both operands are capped at 2^63-1, so the sum is 2^64-2, and as a binary amount above the cap
  // it prints in decimal.
  huge.Add(Q("8Ei"));
  EXPECT_EQ(huge.String(), "18446744073709551614");
  EXPECT_EQ(Q(huge.String()).Cmp(huge), 0);
  Quantity e16(16, 18, Format::kBinarySI);
  EXPECT_EQ(e16.String(), "16E");
  EXPECT_EQ(Q(e16.String()).Cmp(e16), 0);
}

TEST(QuantityJSON, ReadAndWrite) {
  struct Case {
    const char* json;
    const char* printed;
  } cases[] = {{"\"100m\"", "100m"}, {"1.5", "1500m"}, {"\" 2 \"", "2"}, {"1e3", "1e3"}};
  for (const auto& c : cases) {
    Quantity q;
    ASSERT_TRUE(UnmarshalJSON(c.json, q).ok()) << c.json;
    EXPECT_EQ(q.String(), c.printed);
  }
  Quantity q = Q("5Ki");
  // Stripping the quotes leaves an empty text. In the next line the escape for "1" stays as a
  // backslash sequence, which the parser rejects.
  EXPECT_EQ(UnmarshalJSON("\"\"", q), ErrQuantityFormat());
  EXPECT_EQ(UnmarshalJSON("\"\\u0031\"", q), ErrQuantityFormat());
  EXPECT_EQ(q.String(), "5Ki");  // unchanged on error
  EXPECT_TRUE(UnmarshalJSON("null", q).ok());
  EXPECT_TRUE(q.IsZero());
  EXPECT_EQ(q.format(), Format::kBinarySI);
  EXPECT_EQ(q.String(), "0");

  for (auto [text, json] : {std::pair{"1.5Gi", "\"1536Mi\""}, {"100m", "\"100m\""}, {"0", "\"0\""}}) {
    std::string out;
    AppendJSON(Q(text), out);
    EXPECT_EQ(out, json);
  }
  std::string out;
  AppendJSON(Quantity(), out);
  EXPECT_EQ(out, "\"0\"");
}

// Iterating as unsigned char keeps bytes from 0x80 up as two digits instead of negative numbers.
std::string Hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

// 0a is the tag of field 1 with wire type 2 (1 << 3 | 2), followed by the length and the text.
// Zero is written out as "0" rather than omitted, and the size function must match the bytes
// appended exactly.
TEST(QuantityProto, Encode) {
  struct Case {
    Quantity q;
    std::string hex;
  } cases[] = {
      {Quantity(), "0a0130"},
      {Q("100m"), "0a04" + Hex("100m")},
      {Q("1.5Gi"), "0a06" + Hex("1536Mi")},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendProto(c.q, out);
    EXPECT_EQ(Hex(out), c.hex);
    EXPECT_EQ(ProtoSize(c.q), out.size());
  }
}

TEST(QuantityProto, Decode) {
  Quantity q;
  // The literals are split because a digit right after \x01 would be read as part of the escape.
  // The explicit length is the full seven bytes of the two fields.
  EXPECT_TRUE(UnmarshalProto(std::string("\x0a\x01" "1\x0a\x02" "2k", 7), q).ok());
  EXPECT_EQ(q.String(), "2k");  // last field 1 wins

  q = Q("3");
  // Unknown fields of every wire type are skipped: varint, fixed64,
  // bytes, a group with a nested field, fixed32.
  std::string others("\x10\x96\x01" "\x19" "12345678" "\x22\x02" "ab" "\x2b\x08\x01\x2c" "\x35" "abcd", 25);
  // The group holds a varint field 1 (08 01). At the top level that would be a wrong wire type
  // error, so success shows that group contents are skipped and not read as the quantity.
  EXPECT_TRUE(UnmarshalProto(others, q).ok());
  EXPECT_EQ(q.String(), "3");
  EXPECT_TRUE(UnmarshalProto("", q).ok());
  EXPECT_EQ(q.String(), "3");

  struct Case {
    std::string data;
    std::string error;
  } cases[] = {
      {"\x0c", "proto: Quantity: wiretype end group for non-group"},
      {std::string("\x00", 1), "proto: Quantity: illegal tag 0 (wire type 0)"},
      {std::string("\x08\x00", 2), "proto: wrong wireType = 0 for field String_"},
      {"\x0a\x05" "1", "unexpected EOF"},
      {"\x0a", "unexpected EOF"},
      {"\x0a\x80", "unexpected EOF"},
      {"\x0a\x03" "abc", ErrQuantityFormat().message()},
      {std::string(11, '\xff'), "proto: integer overflow"},
      {"\x0a\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", "proto: negative length found during unmarshaling"},
      {"\x17", "proto: illegal wireType 7"},
      {"\x19" "123", "unexpected EOF"},
      {"\x13\x08", "unexpected EOF"},
      {"\x12\x7f", "unexpected EOF"},
  };
  // Each row starts from a fresh 7, which must survive the failure. In the ten-byte length row the
  // varint decodes to 2^64-1, which is -1 as a signed length and is refused before it is used.
  for (const auto& c : cases) {
    Quantity r = Q("7");
    base::Status s = UnmarshalProto(c.data, r);
    EXPECT_EQ(s.message(), c.error) << Hex(c.data);
    EXPECT_EQ(r.String(), "7");
  }
}

TEST(QuantityProto, DeeplyNestedGroupsDoNotExhaustTheStack) {
  // 0x13 opens a group of field 2 and 0x14 closes it. Skipping must track depth without one call
  // frame per level; about a million nested calls would overflow the stack.
  std::string data(1 << 20, '\x13');  // a million open groups of field 2
  Quantity q;
  EXPECT_EQ(UnmarshalProto(data, q).message(), "unexpected EOF");
  // Closing every group makes the same input well formed, so depth alone is not an error.
  data += std::string(1 << 20, '\x14');
  EXPECT_TRUE(UnmarshalProto(data, q).ok());
}

TEST(MustParseDeathTest, NamesTextAndError) {
  EXPECT_EQ(MustParse("2Gi").String(), "2Gi");
  // The statement runs in a child process, so logging is set up there and the parent's state is
  // unaffected. The expected text is matched against the child's stderr.
  EXPECT_DEATH(
      {
        base::InitLogging();
        MustParse("abc");
      },
      "cannot parse 'abc': quantities must match the regular expression");
}

}  // namespace
}  // namespace unicorv::machinery::api::resource
