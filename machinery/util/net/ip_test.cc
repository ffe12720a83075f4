/*
 * Runs the address, CIDR and host:port functions over tables of good and malformed text and
 * compares the results with expected texts. The CIDR and equality tests also fix how IPv4-mapped
 * IPv6 addresses are treated: as IPv4 when tested against an IPv4 network, but as IPv6 when they
 * name the network itself.
 */
#include "machinery/util/net/ip.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace unicorv::machinery::util::net {
namespace {

TEST(ParseIPTest, AcceptsOnlyLiterals) {
  for (const char* good : {"1.2.3.4", "0.0.0.0", "::", "::1", "fe80::1", "::ffff:10.0.0.1"}) {
    EXPECT_TRUE(ParseIP(good)) << good;
  }
  std::string overlong(10000, '1');
  // Strings with a NUL are built with an explicit length; the literal alone would end at the NUL
  // and leave a valid address such as "::1".
  for (const std::string& bad : {std::string(""), std::string("1.2.3"), std::string("1.2.3.4.5"),
                                 std::string("01.2.3.4"), std::string("256.1.1.1"), std::string(" 1.2.3.4"),
                                 std::string("1.2.3.4:80"), std::string("[::1]"), std::string("fe80::1%eth0"),
                                 std::string("example"), std::string("\xc3\xa9.1.1.1"), std::string("1.2.3.4\0", 8),
                                 std::string("::1\0x", 5), std::string("fe80::\0", 7), overlong}) {
    EXPECT_FALSE(ParseIP(bad)) << bad;
  }
  EXPECT_EQ(To4(*ParseIP("::ffff:10.0.0.1"))->to_string(), "10.0.0.1");
  EXPECT_FALSE(To4(*ParseIP("fe80::1")));
}

TEST(IPStringTest, OneTextPerAddress) {
  struct {
    const char *in, *want;
  } cases[] = {
      {"10.0.0.1", "10.0.0.1"},
      {"::ffff:10.0.0.1", "10.0.0.1"},
      {"::FFFF:a00:1", "10.0.0.1"},
      {"2001:DB8:0:0::1", "2001:db8::1"},
      {"::1", "::1"},
  };
  for (const auto& c : cases) EXPECT_EQ(IPString(*ParseIP(c.in)), c.want) << c.in;
}

TEST(ParseCIDRTest, MasksTheNetworkAndRefusesBadText) {
  auto c = ParseCIDR("10.1.2.3/8");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->ip.to_string(), "10.1.2.3");
  EXPECT_EQ(c->net.String(), "10.0.0.0/8");
  EXPECT_TRUE(c->net.Contains(*ParseIP("10.255.0.1")));
  EXPECT_TRUE(c->net.Contains(*ParseIP("::ffff:10.0.0.9")));
  EXPECT_FALSE(c->net.Contains(*ParseIP("11.0.0.1")));
  EXPECT_EQ(ParseCIDR("fe80::1/64")->net.String(), "fe80::/64");
  for (const std::string& bad : {"", "10.0.0.0", "10.0.0.0/", "10.0.0.0/33", "::/129", "10.0.0.0/-1",
                                 "10.0.0.0/08", " 10.0.0.0/8", "10.0.0.0/8 ", "x/8", "10.0.0.0/8/8",
                                 "10.0.0.0/\xff"}) {
    EXPECT_FALSE(ParseCIDR(bad).ok()) << bad;
  }
  // The address part is over ParseIP's limit of 64 characters, and the error quotes only the first
  // 64 of the text.
  EXPECT_FALSE(ParseCIDR(std::string(100000, '1') + "/8").ok());
}

TEST(IPNetEqualTest, ComparesMaskAndNetwork) {
  IPNet a = ParseCIDR("10.0.0.0/8")->net;
  IPNet b = ParseCIDR("10.1.0.0/8")->net;
  IPNet c = ParseCIDR("10.0.0.0/16")->net;
  // Spans the same IPv4 addresses as a, since 104 is the 96 leading bits of the mapped form plus
  // 8, yet its mask has 16 bytes.
  IPNet v6 = ParseCIDR("::ffff:10.0.0.0/104")->net;
  EXPECT_TRUE(IPNetEqual(&a, &b));
  EXPECT_FALSE(IPNetEqual(&a, &c));
  EXPECT_FALSE(IPNetEqual(&a, &v6)) << "mask lengths differ";
  EXPECT_FALSE(IPNetEqual(&a, nullptr));
  EXPECT_FALSE(IPNetEqual(nullptr, nullptr));
}

TEST(SplitHostPortTest, HandlesBracketsAndRefusesMalformed) {
  struct Case {
    std::string in, host, port;
  };
  // Host and port may each be empty; only the colon between them is required.
  for (const Case& c : {Case{"10.0.0.1:5555", "10.0.0.1", "5555"}, Case{"[::1]:80", "::1", "80"},
                        Case{"host:", "host", ""}, Case{":80", "", "80"}}) {
    auto r = SplitHostPort(c.in);
    ASSERT_TRUE(r.ok()) << c.in;
    EXPECT_EQ(r->first, c.host);
    EXPECT_EQ(r->second, c.port);
  }
  for (const std::string& bad : {"", "10.0.0.1", "::1", "[::1]", "[::1", "[::1]x:80", "a:b:c", "[a]:[80]"}) {
    EXPECT_FALSE(SplitHostPort(bad).ok()) << bad;
  }
  EXPECT_EQ(JoinHostPort("::1", "443"), "[::1]:443");
  EXPECT_EQ(JoinHostPort("host", "80"), "host:80");
}

}  // namespace
}  // namespace unicorv::machinery::util::net
