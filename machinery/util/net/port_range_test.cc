/*
 * Checks port range parsing through its results and its messages. Good texts run through
 * ParsePortRange and must print back in plain form; bad ones go to Set on a range that already
 * holds values, so that a partial write would show. The last tests cover the bounds of Contains
 * and the exit of ParsePortRangeOrDie.
 */
#include "machinery/util/net/port_range.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace unicorv::machinery::util::net {
namespace {

using ::testing::HasSubstr;

TEST(PortRangeTest, ParsesTrimmedRanges) {
  struct Case {
    std::string text;
    int64_t base, size;
    std::string printed;
  };
  // Size counts both ends, so 30000-32767 gives 32767 - 30000 + 1 = 2768, and "0-0" is one port,
  // not the empty range. Plus signs are read but not printed back.
  for (const Case& c : {
           Case{"  30000-32767 ", 30000, 2768, "30000-32767"},
           Case{"80-80", 80, 1, "80-80"},
           Case{"0-0", 0, 1, "0-0"},
           Case{"+1-+2", 1, 2, "1-2"},
           Case{"", 0, 0, ""},
           Case{" \t\n", 0, 0, ""},
       }) {
    auto pr = ParsePortRange(c.text);
    ASSERT_TRUE(pr.ok()) << c.text << ": " << pr.status().ToString();
    EXPECT_EQ(pr->Base, c.base) << c.text;
    EXPECT_EQ(pr->Size, c.size) << c.text;
    EXPECT_EQ(pr->String(), c.printed) << c.text;
  }
}

TEST(PortRangeTest, RefusesBadTextWithItsMessage) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Four thousand nines are all digits, so this text passes the syntax check and fails as out of
  // range instead.
  std::string overlong = std::string(4000, '9') + "-1";
  for (const Case& c : {
           Case{"80", "expected hyphen in port range"},
           Case{"a-b", "unable to parse port range: a-b: parsing \"a\": invalid syntax"},
           Case{"-5-10", "unable to parse port range: -5-10: parsing \"\": invalid syntax"},
           Case{"1-65536", "the port range cannot be greater than 65535: 1-65536"},
           Case{"10-5", "end port cannot be less than start port: 10-5"},
           Case{"5--3", "end port cannot be less than start port: 5--3"},
           Case{"1-+-2", "unable to parse port range"},
           Case{"1-2 3", "unable to parse port range"},
           Case{"\xef\xbc\x98\xef\xbc\x90-90", "unable to parse port range"},
           Case{"1-\xff", "parsing \"\\xff\": invalid syntax"},
           Case{overlong, "value out of range"},
           Case{"1-99999999999999999999", "value out of range"},
       }) {
    PortRange pr{7, 3};
    base::Status s = pr.Set(c.text);
    EXPECT_FALSE(s.ok()) << c.text;
    EXPECT_THAT(s.message(), HasSubstr(c.message)) << c.text;
    EXPECT_EQ(pr, (PortRange{7, 3})) << "unchanged on error: " << c.text;
  }
}

TEST(PortRangeTest, ContainsIsInclusive) {
  PortRange pr = ParsePortRangeOrDie("30000-32767");
  EXPECT_FALSE(pr.Contains(29999));
  EXPECT_TRUE(pr.Contains(30000));
  EXPECT_TRUE(pr.Contains(32767));
  EXPECT_FALSE(pr.Contains(32768));
  EXPECT_FALSE(PortRange{}.Contains(0));
  EXPECT_EQ(pr.Type(), "portRange");
}

TEST(PortRangeDeathTest, OrDieStopsOnBadText) {
  // The death test runs the call in a child process, where the fatal log must end it with status
  // 255.
  EXPECT_EXIT(ParsePortRangeOrDie("80"), ::testing::ExitedWithCode(255), "");
}

}  // namespace
}  // namespace unicorv::machinery::util::net
