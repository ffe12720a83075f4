/*
 * Checks that network ranges parse into canonical, duplicate-free members and that the set
 * operations compare those canonical forms.
 */
#include "pkg/util/net/sets/ipnet.h"

#include <gtest/gtest.h>

namespace unicorv::pkg::util::net::sets {
namespace {

TEST(IPNetSetTest, CanonicalMembers) {
  auto s = IPNetSet::ParseIPNets({" 10.1.2.3/8 ", "10.0.0.0/8", "2001:db8::1/64"});
  ASSERT_TRUE(s.ok()) << s.status().message();
  EXPECT_EQ(s->Len(), 2u);
  EXPECT_EQ(s->StringSlice(), (std::vector<std::string>{"10.0.0.0/8", "2001:db8::/64"}));
  // An IPv4 prefix ends at 32, and one bad entry fails the whole list.
  EXPECT_FALSE(IPNetSet::ParseIPNets({"10.0.0.0/8", "10.0.0.0/33"}).ok());

  auto other = IPNetSet::ParseIPNets({"10.0.0.0/8"});
  EXPECT_TRUE(s->IsSuperset(*other));
  EXPECT_FALSE(s->Equal(*other));
  EXPECT_EQ(s->Difference(*other).StringSlice(), std::vector<std::string>{"2001:db8::/64"});
  EXPECT_TRUE(IPNetSet().Equal(IPNetSet()));
  auto net = machinery::util::net::ParseCIDR("10.9.9.9/8")->net;
  EXPECT_TRUE(s->Has(net));
  s->Delete({net});
  EXPECT_FALSE(s->HasAll({net}));
}

}  // namespace
}  // namespace unicorv::pkg::util::net::sets
