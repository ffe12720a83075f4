/*
 * Checks the text, JSON, query and protobuf forms of the time types and of Duration, mostly by
 * comparing exact strings and bytes. The time tests share a fixture that sets the process's zone
 * to UTC before each one, because local presentation depends on it. Failure cases also check that
 * the target keeps its earlier value. The last tests run durations through the reflect codecs, as
 * records do.
 */
#include "machinery/apis/meta/v1/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <utility>
#include <vector>

#include "machinery/apis/meta/v1/timestamp.h"
#include "machinery/reflect/json.h"
#include "machinery/reflect/proto.h"

namespace unicorv::machinery::apis::meta::v1 {
namespace {

// 2017-06-01T12:00:00Z
constexpr int64_t kJune = 1496318400;

class TimeTest : public ::testing::Test {
 protected:
  // tzset makes the C library read the changed TZ. Without a fixed zone, the expected texts of
  // local times would depend on the machine.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
};

TEST_F(TimeTest, JSONCutsTheFractionAndWritesUTC) {
  // A fraction this close to the next second tells cutting from rounding: rounding would give
  // 12:00:01.
  Time t = Time::Unix(kJune, 999000000, Zone::kUTC);
  EXPECT_EQ(t.MarshalJSON(), "\"2017-06-01T12:00:00Z\"");
  EXPECT_EQ(Time().MarshalJSON(), "null");
  EXPECT_EQ(MicroTime(t).MarshalJSON(), "\"2017-06-01T12:00:00.999000Z\"");
  EXPECT_EQ(Time().MarshalQueryParameter(), "");
  EXPECT_EQ(t.MarshalQueryParameter(), "2017-06-01T12:00:00Z");
  // The query form of the micro time keeps its six fractional digits.
  EXPECT_EQ(MicroTime().MarshalQueryParameter(), "");
  EXPECT_EQ(MicroTime(t).MarshalQueryParameter(), "2017-06-01T12:00:00.999000Z");
  // 1000 ns is the smallest fraction that still shows in six digits.
  EXPECT_EQ(MicroTime(Time::Unix(kJune, 1000, Zone::kUTC)).MarshalQueryParameter(), "2017-06-01T12:00:00.000001Z");
}

// Every digit in its place across the calendar: the first instant, the
// ends of years, a leap day, the last second of the last four-digit year.
TEST_F(TimeTest, RFC3339TextOfEachFieldAcrossTheCalendar) {
  struct Case {
    int64_t unix;
    const char* want;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {kJune + 3600 * 11 + 59 * 60 + 59, "2017-06-01T23:59:59Z"},
      {1704067199, "2023-12-31T23:59:59Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {-62135596800, "0001-01-01T00:00:00Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Time::Unix(c.unix, 0, Zone::kUTC).FormatRFC3339(), c.want) << c.unix;
  }
  EXPECT_EQ(Time::Unix(kJune, 5, Zone::kUTC).FormatRFC3339Nano(), "2017-06-01T12:00:00.000000005Z");
}

// In a POSIX TZ text the sign counts west of UTC, so "IST-5:30" lies 5:30 east and prints +05:30,
// while "EST5" prints -05:00.
TEST_F(TimeTest, NanoTextInTheTimesOwnZone) {
  struct Case {
    const char* tz;
    Zone zone;
    int32_t nsec;
    const char* want;
  } cases[] = {
      {"UTC", Zone::kLocal, 0, "2017-06-01T12:00:00Z"},
      {"UTC", Zone::kUTC, 120000000, "2017-06-01T12:00:00.12Z"},
      {"IST-5:30", Zone::kLocal, 5, "2017-06-01T17:30:00.000000005+05:30"},
      {"IST-5:30", Zone::kUTC, 0, "2017-06-01T12:00:00Z"},
      {"EST5", Zone::kLocal, 500000000, "2017-06-01T07:00:00.5-05:00"},
  };
  for (const auto& c : cases) {
    setenv("TZ", c.tz, 1);
    tzset();
    EXPECT_EQ(Time::Unix(kJune, c.nsec, c.zone).FormatRFC3339Nano(), c.want) << c.tz;
  }
  // The loop changed the zone of the whole process, so UTC is put back for what runs next.
  setenv("TZ", "UTC", 1);
  tzset();
}

TEST_F(TimeTest, ParsesOffsetsAndFractions) {
  Time t;
  ASSERT_TRUE(t.UnmarshalJSON("\"2017-06-01T12:00:00.5+02:00\"").ok());
  // 12:00 at +02:00 is 10:00 UTC, two hours before kJune.
  EXPECT_EQ(t.UnixSeconds(), kJune - 2 * 3600);
  EXPECT_EQ(t.Nanos(), 500000000);
  EXPECT_TRUE(t.Equal(Time::Unix(kJune - 7200, 500000000, Zone::kUTC)));

  MicroTime m;
  // The text Time has just accepted fails here, as its fraction has one digit instead of six.
  EXPECT_FALSE(m.UnmarshalJSON("\"2017-06-01T12:00:00.5+02:00\"").ok());
  ASSERT_TRUE(m.UnmarshalJSON("\"2017-06-01T10:00:00.500000Z\"").ok());
  EXPECT_EQ(m.Nanos(), 500000000);
}

TEST_F(TimeTest, RejectsBadTextAndKeepsTheValue) {
  Time t = Time::Unix(kJune, 0, Zone::kUTC);
  // Covers the empty text, a month and a day out of range, a space for the T, no zone, two values
  // that are not strings, trailing text and an hour out of range.
  for (const char* bad : {"\"\"", "\"2017-13-01T00:00:00Z\"", "\"2017-02-30T00:00:00Z\"",
                          "\"2017-06-01 12:00:00Z\"", "\"2017-06-01T12:00:00\"", "12", "{}",
                          "\"2017-06-01T12:00:00Zjunk\"", "\"2017-06-01T25:00:00Z\""}) {
    EXPECT_FALSE(t.UnmarshalJSON(bad).ok()) << bad;
    // Equality includes the zone for nonzero times, so this would also notice a change from UTC to
    // the local zone.
    EXPECT_EQ(t, Time::Unix(kJune, 0, Zone::kUTC)) << bad;
  }
  ASSERT_TRUE(t.UnmarshalJSON("null").ok());
  EXPECT_TRUE(t.IsZero());
  ASSERT_TRUE(t.UnmarshalQueryParameter("").ok());
  EXPECT_TRUE(t.IsZero());
}

TEST_F(TimeTest, ProtobufKeepsNanosAndZeroIsEmpty) {
  std::string body;
  Time().AppendProto(&body);
  EXPECT_EQ(body, "");
  EXPECT_EQ(Time().ProtoSize(), 0u);
  Time t = Time::Unix(kJune, 999000000, Zone::kUTC);
  t.AppendProto(&body);
  EXPECT_EQ(body.size(), t.ProtoSize());
  Time back;
  ASSERT_TRUE(back.UnmarshalProto(body).ok());
  // Equal ignores the zone. The decoded time is held in the local zone and t in UTC, so == would
  // fail here.
  EXPECT_TRUE(back.Equal(t));
  // A present body with both fields 0 is the Unix epoch, not the zero time.
  ASSERT_TRUE(back.UnmarshalProto(std::string("\x08\x00\x10\x00", 4)).ok());
  EXPECT_FALSE(back.IsZero());
  EXPECT_EQ(back.UnixSeconds(), 0);
  // Negative nanos borrow from the seconds.
  ASSERT_TRUE(back.UnmarshalProto(std::string("\x08\x0a\x10\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 13)).ok());
  // The body holds 10 seconds and -1 nanoseconds, which is 9 s and 999999999 ns.
  EXPECT_EQ(back.UnixSeconds(), 9);
  EXPECT_EQ(back.Nanos(), 999999999);
  // A tag with no value after it.
  EXPECT_EQ(back.UnmarshalProto("\x08").message(), "unexpected EOF");
  // 0x0a is field 1 with wire type 2, where a varint is required.
  EXPECT_EQ(back.UnmarshalProto("\x0a\x00").message(), "proto: wrong wireType = 2 for field Seconds");
}

// Seconds so far out that carrying the nanoseconds, or writing the date,
// would overflow are refused; the last second either way that is kept still
// reads and prints.
TEST_F(TimeTest, ProtobufRefusesSecondsPastTheRange) {
  // Builds the body byte by byte, without AppendProto, so seconds that a Time could not hold can
  // be encoded. Negative nanos are sign-extended to ten bytes.
  auto body = [](int64_t seconds, int32_t nanos) {
    std::string b = "\x08";
    for (uint64_t v = static_cast<uint64_t>(seconds); ; v >>= 7) {
      if (v < 0x80) { b.push_back(static_cast<char>(v)); break; }
      b.push_back(static_cast<char>(v | 0x80));
    }
    b.push_back('\x10');
    for (uint64_t v = static_cast<uint64_t>(static_cast<int64_t>(nanos)); ; v >>= 7) {
      if (v < 0x80) { b.push_back(static_cast<char>(v)); break; }
      b.push_back(static_cast<char>(v | 0x80));
    }
    return b;
  };
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const Time before = Time::Unix(kJune, 0, Zone::kUTC);
  // The last case would still fit once shifted to year 1, but lies within two days of the limit,
  // and its nanoseconds carry two seconds more.
  for (auto [seconds, nanos] : std::vector<std::pair<int64_t, int32_t>>{
           {kMax, 0}, {kMin, 0}, {kMin, -1}, {kMax - Time::kUnixToInternal - 1, 2147483647}}) {
    Time t = before;
    EXPECT_EQ(t.UnmarshalProto(body(seconds, nanos)).message(), "proto: Timestamp seconds out of range") << seconds;
    EXPECT_EQ(t, before);
  }
  for (int64_t seconds : {Time::kMaxProtoSeconds, -Time::kMaxProtoSeconds}) {
    Time t;
    // The smallest 32-bit nanos borrow three seconds, so the lower bound is tested with its
    // largest carry.
    ASSERT_TRUE(t.UnmarshalProto(body(seconds, -2147483647 - 1)).ok()) << seconds;
    EXPECT_FALSE(t.MarshalJSON().empty());
    EXPECT_FALSE(t.String().empty());
  }
}

TEST_F(TimeTest, TimestampCarriesTheInstantAndIsTheBody) {
  const Time t = Time::Unix(kJune, 999000000, Zone::kUTC);
  EXPECT_EQ(ProtoTime(t), (Timestamp{kJune, 999000000}));
  EXPECT_EQ(ProtoMicroTime(MicroTime(t)), ProtoTime(t));
  // The zero time is an instant like any other; only an absent one is zeros.
  EXPECT_EQ(ProtoTime(Time()), (Timestamp{-Time::kUnixToInternal, 0}));
  EXPECT_EQ(ProtoTime(std::nullopt), Timestamp{});
  EXPECT_EQ(ProtoTime(std::optional<Time>(t)), ProtoTime(t));
  // The record's own forms: its protobuf is the time's body, both fields
  // written even when 0.
  std::string body;
  t.AppendProto(&body);
  // Byte equality shows that a Timestamp record and a nonzero Time can be read in place of each
  // other.
  EXPECT_EQ(reflect::ToProto(ProtoTime(t)), body);
  EXPECT_EQ(reflect::ToProto(Timestamp{}), std::string("\x08\x00\x10\x00", 4));
  EXPECT_EQ(*reflect::ToJson(ProtoTime(t)), R"({"seconds":1496318400,"nanos":999000000})");
}

TEST_F(TimeTest, StringAndComparisons) {
  EXPECT_EQ(Time::Unix(kJune, 500000000, Zone::kUTC).String(), "2017-06-01 12:00:00.5 +0000 UTC");
  EXPECT_EQ(Time().String(), "0001-01-01 00:00:00 +0000 UTC");
  Time a = Time::Unix(kJune, 1, Zone::kUTC);
  // The copy drops the single nanosecond, so it comes before the original.
  EXPECT_TRUE(a.Rfc3339Copy().Before(a));
  EXPECT_EQ(a.Rfc3339Copy().Nanos(), 0);
  EXPECT_TRUE(Time().IsZero());
}

TEST(Duration, TextForms) {
  // Each text is also parsed back, so every row checks both directions. INT64_MIN is there because
  // its magnitude does not fit a signed 64-bit value.
  struct Case {
    int64_t nanos;
    std::string text;
  } cases[] = {
      {0, "0s"},
      {999, "999ns"},
      {1500, "1.5\u00b5s"},
      {2000000, "2ms"},
      {1500000000, "1.5s"},
      {90 * 60 * 1000000000ll, "1h30m0s"},
      {3600ll * 1000000000ll, "1h0m0s"},
      {(72 * 3600 + 180) * 1000000000ll + 500000000, "72h3m0.5s"},
      {-1500000000, "-1.5s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Duration{c.nanos}.String(), c.text);
    auto back = Duration::Parse(c.text);
    ASSERT_TRUE(back.ok()) << c.text << " " << back.status().ToString();
    EXPECT_EQ(back->nanos, c.nanos) << c.text;
  }
  // Parse accepts forms that String does not write: the same span is written "1h30m0s".
  EXPECT_EQ(Duration::Parse("90m")->nanos, 90 * 60 * 1000000000ll);
  EXPECT_EQ(Duration::Parse("0")->nanos, 0);
  EXPECT_EQ(Duration::Parse("1\u03bcs")->nanos, 1000);
  // "90" has no unit and ".s" no digits. The first long number fails while its digits are read;
  // 3000000h fits as a number but exceeds the range once multiplied by the hour.
  for (const char* bad : {"", "90", "1x", "-", ".s", "99999999999999999999h", "3000000h"}) {
    EXPECT_FALSE(Duration::Parse(bad).ok()) << bad;
  }
  Duration d{5};
  EXPECT_FALSE(d.UnmarshalJSON("12").ok());
  // The failed read of a plain number left the value as it was.
  EXPECT_EQ(d.nanos, 5);
  ASSERT_TRUE(d.UnmarshalJSON("\"1m30s\"").ok());
  EXPECT_EQ(d.MarshalJSON(), "\"1m30s\"");
}

// Inside records a duration travels as its text in JSON and as its count of
// nanoseconds (field 1, written even when zero) in protobuf.
TEST(Duration, CodecForms) {
  EXPECT_EQ(*reflect::ToJson(Duration{90'000'000'000}), "\"1m30s\"");
  Duration d;
  ASSERT_TRUE(reflect::FromJson("\"1.5s\"", &d).ok());
  EXPECT_EQ(d.nanos, 1'500'000'000);
  // A bare count of nanoseconds is refused in JSON, and d keeps the 1.5 s read before.
  EXPECT_FALSE(reflect::FromJson("1500000000", &d).ok());
  EXPECT_EQ(d.nanos, 1'500'000'000);

  struct Case {
    int64_t nanos;
    std::string wire;
  };
  // 300 splits into the seven-bit groups 0x2c and 2, written 0xac 0x02. -1 is sign-extended and
  // takes ten bytes.
  for (const Case& c : {Case{0, std::string("\x08\x00", 2)}, Case{300, "\x08\xac\x02"},
                        Case{-1, "\x08\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01"}}) {
    EXPECT_EQ(reflect::ToProto(Duration{c.nanos}), c.wire) << c.nanos;
    // Starting from 7 shows that a zero on the wire is really stored and not just left over from a
    // default.
    Duration back{7};
    ASSERT_TRUE(reflect::FromProto(c.wire, &back).ok()) << c.nanos;
    EXPECT_EQ(back.nanos, c.nanos);
  }
  EXPECT_FALSE(reflect::FromProto(std::string("\x0a\x00", 2), &d).ok()) << "field 1 must be a varint";
}

}  // namespace
}  // namespace unicorv::machinery::apis::meta::v1
