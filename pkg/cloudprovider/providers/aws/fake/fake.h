// A fake of the EC2 and classic ELB query APIs and the instance metadata
// service on a loopback HTTPS port: instances, route tables, volumes,
// subnets, security groups and load balancers in memory; requests must be
// signed with the fake's access key; instance listings page (two a page);
// attachments pass through "attaching"/"detaching" before they settle, so
// the provider's waits run; the API's error codes come back in its XML
// error form.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "pkg/cloudprovider/fakecloud/server.h"

namespace unicorv::pkg::cloudprovider::aws::fake {

inline constexpr char kAccessKey[] = "AKIDFAKECLOUD";
inline constexpr char kSecretKey[] = "fake-secret";

struct Instance {
  std::string id, private_dns, private_ip, public_ip, zone, subnet, state = "running";
  std::map<std::string, std::string> tags;
  std::map<std::string, std::string> devices;  // device -> volume
  std::vector<std::string> groups;
};

// Public subnets use the VPC's main route table (to an internet gateway);
// private ones a table of their own with the local route only.
struct Subnet {
  std::string id, zone;
  std::map<std::string, std::string> tags;
  bool is_public = true;
};

class FakeAws {
 public:
  // A VPC "vpc-1" in us-east-1 with the cluster "c1": a tagged route
  // table, one subnet per zone, a node security group, and the instance
  // the provider runs on ("i-self", ip-10-0-0-1.ec2.internal).
  ~FakeAws();
  static base::Result<std::unique_ptr<FakeAws>> Start(const fakecloud::Pki& pki, std::string cluster = "c1");
  std::string Url() const { return server_->Url(); }
  fakecloud::Server& server() { return *server_; }

  void AddInstance(Instance in);
  // In place of subnet-a and subnet-b (tagged, us-east-1a and -1b) and the
  // untagged subnet-x (us-east-1a).
  void SetSubnets(std::vector<Subnet> subnets);
  // The instance the metadata service describes ("i-self" at the start).
  void SetSelf(const std::string& instance_id);
  // "dest -> target[state]" of the cluster route table, in order.
  std::vector<std::string> Routes() const;
  void AddRoute(const std::string& dest, const std::string& instance, const std::string& state);
  bool HasVolume(const std::string& id) const;
  std::string VolumeTag(const std::string& id, const std::string& key) const;
  // The parameters of the CreateVolume request that made the volume
  // ("AvailabilityZone", "Encrypted", ...); empty when there is none.
  std::map<std::string, std::string> VolumeRequest(const std::string& id) const;
  std::vector<std::string> LoadBalancerInstances(const std::string& name) const;
  std::vector<std::string> LoadBalancerPorts(const std::string& name) const;
  bool HasLoadBalancer(const std::string& name) const;
  // Group ID by name ("" when none) and whether `group` lets `source` in.
  std::string GroupID(const std::string& name) const;
  bool GroupAllows(const std::string& group, const std::string& rule) const;
  // A rule in the form GroupAllows reads ("proto|from|to|source", the source
  // "cidr:", "cidr6:", "prefix:" or "group:" and its value).
  void AddGroupRule(const std::string& group, const std::string& rule);
  void SetLoadBalancerGroups(const std::string& name, std::vector<std::string> groups);
  std::vector<std::string> LoadBalancerGroups(const std::string& name) const;
  std::vector<std::string> LoadBalancerSubnets(const std::string& name) const;  // sorted
  std::map<std::string, std::string> LoadBalancerTags(const std::string& name) const;
  // How many signed requests of the action ("DescribeInstances", ...) came;
  // the later pages of a listing are not counted.
  int Calls(const std::string& action) const;
  // The next `times` requests that continue a listing (those carrying a
  // "NextToken") answer 503 "Unavailable".
  void FailLaterPages(int times);
  // Requests of the action answer a 400 error while refused.
  void Refuse(const std::string& action, bool refuse = true);
  // The load balancer's health-check target ("" when none).
  std::string LoadBalancerHealthTarget(const std::string& name) const;
  // "protocol:port->instance protocol:port[certificate]" in order.
  std::vector<std::string> LoadBalancerListeners(const std::string& name) const;
  // "port=policy,policy" of the back-end ports; the policies made.
  std::vector<std::string> BackendPolicies(const std::string& name) const;
  std::map<std::string, std::string> LoadBalancerPolicies(const std::string& name) const;
  // "AccessLog.Enabled" -> "true", ...
  std::map<std::string, std::string> LoadBalancerAttributes(const std::string& name) const;
  void AddAutoscalingGroup(const std::string& name, std::vector<std::string> instances);
  // Minimum and maximum size.
  std::pair<int, int> AutoscalingGroupSize(const std::string& name) const;
  // Creating a group whose name is taken in any VPC answers
  // "InvalidGroup.Duplicate".
  void AddGroup(const std::string& id, const std::string& name, std::map<std::string, std::string> tags,
                const std::string& vpc = "vpc-1");

  struct State;

 private:
  FakeAws() = default;
  void Serve(base::http::ServerRequest& r, base::http::ResponseWriter& w);
  std::unique_ptr<fakecloud::Server> server_;
  std::unique_ptr<State> s_;
};

}  // namespace unicorv::pkg::cloudprovider::aws::fake
