/*
 * Checks the cloud lookups against a fake provider whose answers each test sets by hand. Cloud
 * hands out its Addresses member as the instances interface, or null when with_instances is off,
 * which drives the "no instances" error in each of the three functions tested. Error tests compare
 * the whole message, so they pin both the added prefix and the provider's own text.
 */
#include "pkg/corvlet/cloud_node.h"

#include <gtest/gtest.h>

#include "pkg/volume/util/testing/bare_cloud.h"

namespace unicorv::pkg::corvlet {
namespace {

using api::NodeAddress;

class Addresses final : public cloudprovider::Instances {
 public:
  base::Result<std::vector<NodeAddress>> answer = std::vector<NodeAddress>{};
  // Starts as an error, so a test that forgets to set the name fails instead of comparing an empty
  // one.
  base::Result<cloudprovider::NodeName> name = base::Unavailable("unset");
  base::Status AddSSHKeyToAllInstances(const std::string&, const std::string&) override { return base::OkStatus(); }
  base::Result<cloudprovider::NodeName> CurrentNodeName(const std::string&) override { return name; }
  base::Result<std::string> ExternalID(const cloudprovider::NodeName& n) override { return n; }
  base::Result<std::string> InstanceID(const cloudprovider::NodeName& n) override { return n; }
  base::Result<std::string> InstanceType(const cloudprovider::NodeName&) override { return std::string(); }
  base::Result<std::string> InstanceTypeByProviderID(const std::string&) override { return std::string(); }
  base::Result<std::vector<NodeAddress>> NodeAddresses(const cloudprovider::NodeName&) override { return answer; }
  base::Result<std::vector<NodeAddress>> NodeAddressesByProviderID(const std::string&) override { return answer; }
};

// BareCloud supplies the rest of the provider; just the instances are replaced.
class Cloud final : public volume::util::testing::BareCloud<> {
 public:
  Cloud() : BareCloud("test") {}
  // The pointer refers to a member, so it is valid for as long as the Cloud object is.
  cloudprovider::Instances* GetInstances() override { return with_instances ? &instances : nullptr; }
  Addresses instances;
  bool with_instances = true;
};

// The node's name is the cloud's for the host; a cloud that cannot say
// fails the agent's construction.
TEST(CloudNodeName, TheCloudsNameOrTheReason) {
  Cloud cloud;
  // The cloud's name differs from the host name passed in, which shows that the result is not
  // simply the argument handed back.
  cloud.instances.name = std::string("vm-4.internal");
  EXPECT_EQ(*CloudNodeName(cloud, "host-4"), "vm-4.internal");
  cloud.instances.name = base::Unavailable("metadata service unreachable");
  EXPECT_EQ(CloudNodeName(cloud, "host-4").status().message(),
            "error fetching current instance name from cloud provider: metadata service unreachable");
  cloud.with_instances = false;
  EXPECT_EQ(CloudNodeName(cloud, "host-4").status().message(), "failed to get instances from cloud provider");
}

// The serving certificate names what the cloud calls the node: its usable
// IPs and its host and DNS names, nothing else.
TEST(CloudServingNames, IPsAndNamesOfTheCloudsAddresses) {
  Cloud cloud;
  // Mixes entries that must be dropped with ones that must stay: a loopback address, text that is
  // no IP and the type "LegacyHostIP" go; IPv4, IPv6 and the three name types stay. IPs and names
  // are interleaved to show that each list keeps the cloud's order.
  cloud.instances.answer = std::vector<NodeAddress>{
      {"InternalIP", "127.0.0.1"},     {"ExternalIP", "not-an-ip"},   {"InternalIP", "10.0.0.4"},
      {"Hostname", "vm-4"},            {"ExternalIP", "203.0.113.9"}, {"InternalDNS", "vm-4.internal"},
      {"ExternalDNS", "vm-4.example"}, {"LegacyHostIP", "10.0.0.5"},  {"InternalIP", "fd00::4"},
  };
  auto got = CloudServingNamesOf(cloud, "vm-4");
  // ASSERT rather than EXPECT, because the lines below dereference the result.
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(got->IPs, (std::vector<std::string>{"10.0.0.4", "203.0.113.9", "fd00::4"}));
  EXPECT_EQ(got->Names, (std::vector<std::string>{"vm-4", "vm-4.internal", "vm-4.example"}));
  cloud.instances.answer = base::Unavailable("metadata service unreachable");
  EXPECT_EQ(CloudServingNamesOf(cloud, "vm-4").status().message(),
            "failed to get the addresses of the current instance from the cloud provider: metadata service unreachable");
  cloud.with_instances = false;
  EXPECT_EQ(CloudServingNamesOf(cloud, "vm-4").status().message(), "failed to get instances from cloud provider");
}

// Each case gives the cloud's answer and a node IP, and expects either a list or an error. An
// empty `error` means the call must succeed. The host name passed is "node-1" throughout, so a
// "Hostname" of "vm-4.internal" in a result can have come only from the cloud.
TEST(CloudNodeAddresses, TheNodeIPsEntryOrAllWithAHostName) {
  const std::vector<NodeAddress> two = {{"ExternalIP", "203.0.113.9"}, {"InternalIP", "10.0.0.4"}};
  const std::vector<NodeAddress> named = {{"InternalIP", "10.0.0.4"}, {"Hostname", "vm-4.internal"}};
  struct Case {
    const char* name;
    base::Result<std::vector<NodeAddress>> cloud;
    std::string node_ip;
    std::vector<NodeAddress> want;
    std::string error;
  } cases[] = {
      {"node IP among them", two, "10.0.0.4", {{"InternalIP", "10.0.0.4"}, {"Hostname", "node-1"}}, ""},
      {"node IP not among them", two, "10.0.0.5", {},
       "failed to get node address from cloud provider that matches ip: 10.0.0.5"},
      {"no node IP: all, then the host name", two, "",
       {{"ExternalIP", "203.0.113.9"}, {"InternalIP", "10.0.0.4"}, {"Hostname", "node-1"}}, ""},
      {"the cloud's host name kept", named, "", named, ""},
      {"the cloud fails", base::Unavailable("down"), "", {}, "failed to get node address from cloud provider: down"},
  };
  for (auto& c : cases) {
    Cloud cloud;
    // A fresh Cloud per case keeps one case's answer from leaking into the next.
    cloud.instances.answer = c.cloud;
    auto got = CloudNodeAddresses(cloud, "node-1", c.node_ip, "node-1");
    if (c.error.empty()) {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.status().message();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      // A success here would leave no error message to compare, so the test stops first.
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.status().message(), c.error) << c.name;
    }
  }
  // Kept out of the table because it turns off the instances interface itself, which the cases
  // have no field for.
  Cloud bare;
  bare.with_instances = false;
  EXPECT_EQ(CloudNodeAddresses(bare, "node-1", "", "node-1").status().message(),
            "failed to get instances from cloud provider");
}

}  // namespace
}  // namespace unicorv::pkg::corvlet
