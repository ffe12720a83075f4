#include "pkg/cloudprovider/providers/aws/security_groups.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/testing/log_capture.h"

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
  // A group skipped for want of an id is named in the warning.
  base::testing::LogCapture log;
  EXPECT_EQ(FindSecurityGroupForInstance("i-1", {"", "sg-u1"}, tagged, {"legacy", "web"}).value_or("-"), "sg-u1");
  EXPECT_THAT(log.Lines(), ::testing::Contains("Ignoring security group without id for instance \"i-1\": legacy"));
}

}  // namespace
}  // namespace unicorv::pkg::cloudprovider::aws
