#include "pkg/cloudprovider/providers/aws/security_groups.h"

#include <gtest/gtest.h>

namespace unicorv::pkg::cloudprovider::aws {
namespace {

TEST(AwsSecurityGroups, TheInstancesOneGroupForTheLoadBalancer) {
  const std::set<std::string> tagged{"sg-t1", "sg-t2"};
  struct Case {
    std::vector<std::string> groups;
    std::string want;  // the group, "-" for none, else the error's start
  } cases[] = {
      {{"sg-u1", "sg-t1", "sg-u2"}, "sg-t1"},  // a tagged one beats untagged ones
      {{"sg-u1"}, "sg-u1"},
      {{"", "sg-u1"}, "sg-u1"},  // no id: ignored
      {{}, "-"},
      {{""}, "-"},
      {{"sg-t1", "sg-t2"}, "Multiple tagged security groups found for instance i-1; ensure only the cvz security group "
                           "is tagged"},
      {{"sg-u1", "sg-u2"}, "Multiple untagged security groups found for instance i-1; ensure the cvz security group is "
                           "tagged"},
  };
  for (const auto& c : cases) {
    auto got = FindSecurityGroupForInstance("i-1", c.groups, tagged);
    std::string text = !got.ok() ? std::string(got.status().message()) : got->value_or("-");
    EXPECT_EQ(text, c.want) << ::testing::PrintToString(c.groups);
  }
}

}  // namespace
}  // namespace unicorv::pkg::cloudprovider::aws
