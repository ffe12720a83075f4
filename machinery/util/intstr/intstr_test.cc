/*
 * Checks the int-or-string value end to end: construction and accessors, the JSON and protobuf
 * round trips, percentage arithmetic and random filling. Most tests walk a table of inputs with
 * expected outputs, and the error tables compare whole messages, so a reworded error in the
 * implementation breaks them. Several tests decode into a value that already holds data, because
 * what a reader overwrites or keeps is part of the behaviour being pinned.
 */
#include "machinery/util/intstr/intstr.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "base/log.h"

namespace unicorv::machinery::util::intstr {
namespace {

IntOrString Str(std::string s) { return IntOrString::FromString(std::move(s)); }

// The loop variable is unsigned so that a byte such as 0xff prints as "ff" rather than as a
// negative number.
std::string Hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

TEST(IntOrString, ConstructorsAndAccessors) {
  // Logging is set up before the first capture, so output from the setup itself cannot upset the
  // check for an empty stderr.
  base::InitLogging();
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(IntOrString::FromInt(-5).intVal, -5);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ::testing::internal::CaptureStderr();
  // 2147483648 is 2^31; its low 32 bits are 0x80000000, which read as int32 is -2147483648.
  EXPECT_EQ(IntOrString::FromInt(2147483648LL).intVal, -2147483648);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), ::testing::HasSubstr("value: 2147483648 overflows int32"));
  EXPECT_EQ(IntOrString::FromInt(-1).String(), "-1");
  EXPECT_EQ(Str("42").IntValue(), 42);
  EXPECT_EQ(Str("4x2").IntValue(), 0);
  EXPECT_EQ(Str("").IntValue(), 0);
  // Twenty nines exceed the int64 range, so the result is clamped to the nearest limit, unlike
  // "4x2", which is no number and gives 0.
  EXPECT_EQ(Str("99999999999999999999").IntValue(), INT64_MAX);
  EXPECT_EQ(Str("-99999999999999999999").IntValue(), INT64_MIN);
  EXPECT_EQ(Str("http").String(), "http");
}

TEST(IntOrString, JSON) {
  struct Case {
    const char* json;
    Type type;
    int32_t i;
    const char* s;
  } ok[] = {
      {"8080", Type::kInt, 8080, ""},
      {"-2147483648", Type::kInt, INT32_MIN, ""},
      {"\"http\"", Type::kString, 0, "http"},
      {"\"25%\"", Type::kString, 0, "25%"},
      {"\"a\\\"b\\u00e9\\ud83d\\ude00\"", Type::kString, 0, "a\"b\xc3\xa9\xf0\x9f\x98\x80"},
  };
  for (const auto& c : ok) {
    IntOrString v;
    ASSERT_TRUE(UnmarshalJSON(c.json, v).ok()) << c.json;
    EXPECT_EQ(v.type, c.type);
    if (c.type == Type::kInt) {
      EXPECT_EQ(v.intVal, c.i);
    }
    if (c.type == Type::kString) {
      EXPECT_EQ(v.strVal, c.s);
    }
  }
  // Numbers must be plain integers within int32: a fraction, an exponent, a leading zero and a
  // value one past either limit all fail. The texts fail for a missing end quote, an unknown
  // escape or bytes left after the closing quote.
  for (const char* bad : {"1.5", "1e3", "2147483648", "-2147483649", "abc", "", "01", "-", "\"abc", "\"\\x\"",
                          "\"\xff\"x"}) {
    // Starting from a text means the integer inputs also run the switch from kString to kInt
    // before they fail.
    IntOrString v = Str("keep");
    EXPECT_FALSE(UnmarshalJSON(bad, v).ok()) << bad;
  }
  // null keeps the integer; a failed read has already switched the type.
  IntOrString v{Type::kString, 7, "x"};
  EXPECT_TRUE(UnmarshalJSON("null", v).ok());
  EXPECT_EQ(v.type, Type::kInt);
  EXPECT_EQ(v.intVal, 7);
  // The bad escape is found only after the opening quote has chosen kString, so the type changes
  // although the read fails.
  IntOrString w{Type::kInt, 3, "old"};
  EXPECT_FALSE(UnmarshalJSON("\"bad\\q\"", w).ok());
  EXPECT_EQ(w.type, Type::kString);

  struct Out {
    IntOrString v;
    const char* json;
  } outs[] = {
      {IntOrString::FromInt(8080), "8080"},
      {Str("8080"), "\"8080\""},
      {Str("a\"<\n\xff"), "\"a\\\"\\u003c\\n\\ufffd\""},
  };
  for (const auto& c : outs) {
    std::string out;
    ASSERT_TRUE(AppendJSON(c.v, out).ok());
    EXPECT_EQ(out, c.json);
  }
  std::string out;
  EXPECT_EQ(AppendJSON(IntOrString{static_cast<Type>(2), 0, ""}, out).message(), "impossible IntOrString.Type");
  EXPECT_EQ(out, "");
}

TEST(IntOrString, Protobuf) {
  // Tags are 08, 10 and 1a for fields 1, 2 and 3, and zero or empty fields are still written. An
  // intVal of -1 is sign-extended to 64 bits first, hence the ten-byte varint ff..01.
  struct Case {
    IntOrString v;
    std::string hex;
  } cases[] = {
      {IntOrString::FromInt(0), "080010001a00"},
      {Str("25%"), "080110001a03" + Hex("25%")},
      {IntOrString::FromInt(-1), "080010ffffffffffffffffff011a00"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendProto(c.v, out);
    EXPECT_EQ(Hex(out), c.hex);
    EXPECT_EQ(ProtoSize(c.v), out.size());
    // The leftover text "junk" must not survive in the decoded value's type or number.
    IntOrString back = Str("junk");
    ASSERT_TRUE(UnmarshalProto(out, back).ok());
    EXPECT_EQ(back.type, c.v.type);
    EXPECT_EQ(back.IntValue(), c.v.IntValue());
  }
  // Any order, last wins, unknown fields skipped.
  IntOrString v;
  // The literal is split after \x01 because a following "a" or "b" would otherwise be read as
  // another hex digit of the escape. Field 3 arrives twice, "a" then "b", and tag 20 is the
  // unknown field 4.
  ASSERT_TRUE(UnmarshalProto(std::string("\x1a\x01" "a\x08\x01\x1a\x01" "b\x20\x05", 10), v).ok());
  EXPECT_EQ(v.String(), "b");

  // A tag byte is the field number times 8 plus the wire type: 0c is field 1 with type 4, 27 is
  // field 4 with type 7. Entries built with an explicit length need it to keep a zero byte;
  // "\x0a\x00" without one shrinks to the tag alone, which still suffices because the wire type is
  // checked before the payload.
  struct Bad {
    std::string data;
    const char* error;
  } bad[] = {
      {"\x0c", "proto: IntOrString: wiretype end group for non-group"},
      {std::string("\x00", 1), "proto: IntOrString: illegal tag 0 (wire type 0)"},
      {"\x0a\x00", "proto: wrong wireType = 2 for field Type"},
      {"\x12\x00", "proto: wrong wireType = 2 for field IntVal"},
      {std::string("\x18\x00", 2), "proto: wrong wireType = 0 for field StrVal"},
      {"\x1a\x05" "ab", "unexpected EOF"},
      {"\x08", "unexpected EOF"},
      {std::string("\x08") + std::string(10, '\xff') + "\x01", "proto: integer overflow"},
      {"\x1a\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", "proto: negative length found during unmarshaling"},
      {"\x27", "proto: illegal wireType 7"},
  };
  for (const auto& c : bad) {
    IntOrString r;
    EXPECT_EQ(UnmarshalProto(c.data, r).message(), c.error) << Hex(c.data);
  }
}

// Rounding is towards plus or minus infinity, not away from zero: 25% of 10 is 2.5 and gives 3 or
// 2, while -10% of 5 is -0.5 and gives 0 or -1. "5%0" becomes "50" once its percent sign is
// removed.
TEST(IntOrString, ValueFromIntOrPercent) {
  struct Case {
    IntOrString v;
    int64_t total;
    int64_t up, down;
  } cases[] = {
      {IntOrString::FromInt(3), 10, 3, 3},
      {Str("25%"), 10, 3, 2},
      {Str("50%"), 3, 2, 1},
      {Str("0%"), 10, 0, 0},
      {Str("150%"), 10, 15, 15},
      {Str("50"), 10, 5, 5},
      {Str("5%0"), 10, 5, 5},
      {Str("-10%"), 5, 0, -1},
      // A share beyond the 64-bit range saturates rather than wrapping.
      {Str("200%"), INT64_MAX, INT64_MAX, INT64_MAX},
      {Str("-200%"), INT64_MAX, INT64_MIN, INT64_MIN},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(*GetValueFromIntOrPercent(c.v, c.total, true), c.up) << c.v.String();
    EXPECT_EQ(*GetValueFromIntOrPercent(c.v, c.total, false), c.down) << c.v.String();
  }
  auto r = GetValueFromIntOrPercent(Str("abc%"), 10, true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "invalid value for IntOrString: invalid value \"abc%\": parsing \"abc\": invalid syntax");
  // The value is quoted as messages quote texts, not as JSON would write it.
  EXPECT_EQ(GetValueFromIntOrPercent(Str("<5&\x01%"), 10, true).status().message(),
            "invalid value for IntOrString: invalid value \"<5&\\x01%\": parsing \"<5&\\x01\": invalid syntax");
  EXPECT_EQ(GetValueFromIntOrPercent(IntOrString{static_cast<Type>(7), 0, ""}, 1, true).status().message(),
            "invalid value for IntOrString: invalid type: neither int nor percentage");
}

TEST(IntOrString, FuzzFillsOneMember) {
  // The fixed seed makes the 50 rounds repeatable.
  std::mt19937_64 rng(1);
  for (int i = 0; i < 50; ++i) {
    // Each round starts with a text, so an integer fill that forgot to clear strVal would be
    // caught.
    IntOrString v = Str("x");
    v.Fuzz(rng);
    if (v.type == Type::kInt) {
      EXPECT_TRUE(v.strVal.empty());
    }
    if (v.type == Type::kString) {
      EXPECT_EQ(v.intVal, 0);
    }
  }
}

}  // namespace
}  // namespace unicorv::machinery::util::intstr
