/*
 * Runs ChooseELBSubnets over small sets of subnets and two route tables, then checks
 * IsSubnetPublic on its own for the order in which route tables are consulted. The inputs are
 * plain structs, so no EC2 call is involved.
 */
#include "pkg/cloudprovider/providers/aws/subnets.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace unicorv::pkg::cloudprovider::aws {
namespace {

using ::testing::UnorderedElementsAreArray;

TEST(AwsSubnets, OnePerZonePublicOnlyForTheInternetAndTheRoleTagBreaksTies) {
  // rtb-main is the VPC's main table and leads to an internet gateway;
  // rtb-nat is associated with the private subnets.
  const std::vector<RouteTableInfo> tables{
      {"rtb-main", {}, true, {"local", "igw-0a1"}},
      {"rtb-nat", {"subnet-p1", "subnet-p2"}, false, {"local", "nat-0b2", ""}},
  };
  // a1, a2 and b are in no table's list, so they fall back to rtb-main and are public; p1 and p2
  // go through rtb-nat and are private. The _elb and _internal variants share the ID of their
  // plain subnet and differ in the role tag alone.
  const SubnetInfo a1{"subnet-a1", "z-a", {}}, a2{"subnet-a2", "z-a", {}}, a2_elb{"subnet-a2", "z-a", {kRoleElbTag}},
      a1_elb{"subnet-a1", "z-a", {kRoleElbTag}}, a2_internal{"subnet-a2", "z-a", {kRoleInternalElbTag}},
      b{"subnet-b", "z-b", {}}, p1{"subnet-p1", "z-a", {}}, p2{"subnet-p2", "z-b", {kRoleInternalElbTag}},
      no_zone{"subnet-n", "", {}};
  struct Case {
    const char* what;
    std::vector<SubnetInfo> candidates;
    bool internal;
    std::vector<std::string> want;
  } cases[] = {
      {"earlier wins without tags", {a1, a2, b}, false, {"subnet-a1", "subnet-b"}},
      {"the later one has the role tag", {a1, a2_elb}, false, {"subnet-a2"}},
      {"both have it: the earlier", {a1_elb, a2_elb}, false, {"subnet-a1"}},
      {"the internet role gives an internal one nothing", {a1, a2_elb}, true, {"subnet-a1"}},
      {"the internal role decides for internal", {a1, a2_internal}, true, {"subnet-a2"}},
      {"private subnets are no place for the internet", {p1, p2}, false, {}},
      {"but for an internal one", {p1, p2}, true, {"subnet-p1", "subnet-p2"}},
      {"a private subnet never displaces a public one", {a1, p1}, false, {"subnet-a1"}},
      {"no zone: skipped", {no_zone, b}, false, {"subnet-b"}},
  };
  for (const auto& c : cases) {
    auto got = ChooseELBSubnets(c.candidates, tables, c.internal);
    ASSERT_TRUE(got.ok()) << c.what << ": " << got.status().message();
    // Compared without order: the rows fix which subnets are chosen, not their sequence.
    EXPECT_THAT(*got, UnorderedElementsAreArray(c.want)) << c.what;
  }

  // The explicit table before the main one; of several the last; none at all
  // is an error.
  EXPECT_FALSE(*IsSubnetPublic(tables, "subnet-p1"));
  // In no table's list, so the main table and its igw-0a1 decide.
  EXPECT_TRUE(*IsSubnetPublic(tables, "subnet-other"));
  // Both tables list "s" and the first has no gateway, so true shows that the second was used.
  EXPECT_TRUE(*IsSubnetPublic({{"rtb-1", {"s"}, false, {}}, {"rtb-2", {"s"}, false, {"igw-9"}}}, "s"));
  // Having a gateway is not enough: "vgw-1" lacks the igw prefix.
  EXPECT_FALSE(*IsSubnetPublic({{"rtb-1", {}, true, {"vgw-1"}}}, "s"));
  // The one table belongs to another subnet and is not the main one, so there is nothing to fall
  // back on.
  auto none = IsSubnetPublic({{"rtb-1", {"t"}, false, {"igw-1"}}}, "s");
  EXPECT_EQ(none.status().message(), "Could not locate routing table for subnet s");
  // An internal load balancer needs a routing table for its subnets as well.
  EXPECT_FALSE(ChooseELBSubnets({a1}, {}, true).ok());
}

}  // namespace
}  // namespace unicorv::pkg::cloudprovider::aws
