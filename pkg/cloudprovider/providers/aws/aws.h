// The AWS cloud provider ("aws"): nodes are EC2 instances named by their
// private DNS names; load balancers are classic ELBs with a security group
// of their own; routes live in the cluster's VPC route table; volumes are
// EBS volumes attached at /dev/xvd<letters>. Resources are told apart by the
// cluster tags "corvane.internal/cluster/<id>" (and the legacy
// "CorvaneCluster"); without a cluster ID no route, volume or load balancer
// is created, changed or deleted.
//
// Requests go signed (signature version 4) to the EC2, ELB and Auto Scaling
// query APIs, unsigned to the instance metadata service; each address is a
// setting of the configuration file, defaulting to the region's public
// endpoints and the link-local metadata address.
//
// Thread safety: one record serves every caller; the attachment table and
// the device allocators are guarded by the attaching lock.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/mutex.h"
#include "pkg/cloudprovider/cloud.h"
#include "pkg/cloudprovider/providers/aws/instance_cache.h"
#include "pkg/cloudprovider/providers/aws/subnets.h"
#include "pkg/cloudprovider/volume_labels.h"
#include "pkg/cloudprovider/xml.h"
#include "pkg/credentialprovider/aws/aws.h"

namespace unicorv::pkg::cloudprovider::aws {

inline constexpr char kProviderName[] = "aws";
inline constexpr char kDefaultMetadataURL[] = "http://169.254.169.254";
inline constexpr char kTagNameCorvaneClusterPrefix[] = "corvane.internal/cluster/";
inline constexpr char kTagNameCorvaneClusterLegacy[] = "CorvaneCluster";
inline constexpr char kServiceNameTag[] = "corvane.internal/service-name";
inline constexpr char kZoneLabel[] = "failure-domain.beta.corvane.internal/zone";
inline constexpr char kRegionLabel[] = "failure-domain.beta.corvane.internal/region";
inline constexpr char kInternalAnnotation[] = "service.beta.corvane.internal/aws-load-balancer-internal";

struct Listener;    // loadbalancer.h
struct Attributes;  // loadbalancer.h

struct CloudConfig {
  std::string Zone, VPC, SubnetID, RouteTableID, CorvaneClusterTag, CorvaneClusterID, ElbSecurityGroup;
  bool DisableSecurityGroupIngress = false, DisableStrictZoneCheck = false;
  // Where requests go; empty: the region's public endpoints and the
  // metadata service's link-local address.
  std::string EC2Endpoint, ELBEndpoint, AutoscalingEndpoint, MetadataURL, CAFile;
};
// The "Global" section; unknown keys are warned about and ignored.
base::Result<CloudConfig> ReadConfig(std::string_view text);
base::Result<std::string> AzToRegion(const std::string& zone);
// "aws://zone/vol-..", "aws:///vol-.." or "vol-.." to the EBS volume ID.
base::Result<std::string> MapToAWSVolumeID(const std::string& name);
// "aws:///zone/i-..", "aws://.../i-.." or "i-.." to the instance ID.
base::Result<std::string> MapToAWSInstanceID(const std::string& provider_id);
// A described volume's attachment state ("detached" when none has one)
// and the last attachment that has a state, or null.
const XmlElement* VolumeAttachmentState(const XmlElement& vol, std::string* state);

using Tags = std::map<std::string, std::string>;

// The legacy and the current cluster IDs the tags carry (each "" when
// none); two of either kind are an error.
base::Result<std::pair<std::string, std::string>> FindClusterIDs(
    const std::vector<std::pair<std::string, std::string>>& tags);

class Tagging {
 public:
  base::Status Init(const std::string& legacy, const std::string& cluster_id);
  base::Status InitFromTags(const std::vector<std::pair<std::string, std::string>>& tags);
  bool HasClusterTag(const std::vector<std::pair<std::string, std::string>>& tags) const;
  // The cluster's tag filter ("tag-key") added to `filters`.
  void AddFilters(std::vector<std::pair<std::string, std::vector<std::string>>>* filters) const;
  Tags BuildTags(const std::string& lifecycle, const Tags& additional) const;
  const std::string& ClusterID() const { return cluster_id_; }
  std::string ClusterTagKey() const { return kTagNameCorvaneClusterPrefix + cluster_id_; }

 private:
  std::string cluster_id_;
  bool uses_legacy_ = false;
};

// The 52 device names "ba".."cz", least recently used first.
class DeviceAllocator {
 public:
  DeviceAllocator();
  // The first name not in `in_use`; an error when all are.
  base::Result<std::string> GetNext(const std::map<std::string, std::string>& in_use);
  void Deprioritize(const std::string& name);

 private:
  base::Mutex mu_;
  std::map<std::string, int> counts_ GUARDED_BY(mu_);
  int counter_ GUARDED_BY(mu_) = 0;
};

struct VolumeOptions {
  int CapacityGB = 0;
  std::map<std::string, std::string> Tags;
  std::string PVCName, VolumeType;
  bool ZonePresent = false, ZonesPresent = false;
  std::string AvailabilityZone, AvailabilityZones;
  int IOPSPerGB = 0;
  bool Encrypted = false;
  std::string KmsKeyId;
};

// An EC2 instance as the provider reads it.
struct Ec2Instance {
  std::string InstanceId, PrivateDnsName, PublicDnsName, PrivateIpAddress, PublicIpAddress, AvailabilityZone,
      InstanceType, VpcId, SubnetId, State;
  std::vector<std::pair<std::string, std::string>> Tags;
  std::map<std::string, std::string> BlockDevices;  // device name -> volume ID
  std::vector<std::string> SecurityGroupIds;
  std::vector<std::string> SecurityGroupNames;  // in step with the ids
};

// An Auto Scaling group as described.
struct InstanceGroupInfo {
  std::string Name;
  std::vector<std::string> InstanceIds;
  int CurrentSize() const { return static_cast<int>(InstanceIds.size()); }
};

struct Settings {
  base::clock::Clock* clock = nullptr;  // null: the real one
  // The credentials; unset: the environment, the instance role, then the
  // shared credentials file.
  std::optional<credentialprovider::aws::Credentials> credentials;
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(60);
};

class Cloud final : public Interface, public Instances, public LoadBalancer, public Routes, public Zones,
                    public VolumeLabeler {
 public:
  static base::Result<std::unique_ptr<Cloud>> New(const CloudConfig* config, Settings settings = {});
  ~Cloud() override;

  Clusters* GetClusters() override { return nullptr; }
  void Initialize(controller::ControllerClientBuilder*) override {}
  Instances* GetInstances() override { return this; }
  LoadBalancer* GetLoadBalancer() override { return this; }
  std::string ProviderName() override { return kProviderName; }
  Routes* GetRoutes() override { return this; }
  std::pair<std::vector<std::string>, std::vector<std::string>> ScrubDNS(
      const std::vector<std::string>& nameservers, const std::vector<std::string>& searches) override {
    return {nameservers, searches};
  }
  Zones* GetZones() override { return this; }

  base::Status AddSSHKeyToAllInstances(const std::string&, const std::string&) override {
    return base::Unimplemented("unimplemented");
  }
  base::Result<NodeName> CurrentNodeName(const std::string&) override { return self_.PrivateDnsName; }
  base::Result<std::string> ExternalID(const NodeName& node) override;
  base::Result<std::string> InstanceID(const NodeName& node) override;
  base::Result<std::string> InstanceType(const NodeName& node) override;
  base::Result<std::string> InstanceTypeByProviderID(const std::string& provider_id) override;
  base::Result<std::vector<api::NodeAddress>> NodeAddresses(const NodeName& node) override;
  base::Result<std::vector<api::NodeAddress>> NodeAddressesByProviderID(const std::string& provider_id) override;

  base::Result<api::LoadBalancerStatus> EnsureLoadBalancer(const std::string& cluster, const api::Service& service,
                                                           const std::vector<api::Node>& nodes) override;
  base::Status EnsureLoadBalancerDeleted(const std::string& cluster, const api::Service& service) override;
  base::Result<Found> GetLoadBalancer(const std::string& cluster, const api::Service& service) override;
  base::Status UpdateLoadBalancer(const std::string& cluster, const api::Service& service,
                                  const std::vector<api::Node>& nodes) override;

  base::Status CreateRoute(const std::string& cluster, const std::string& name_hint, const Route& route) override;
  base::Status DeleteRoute(const std::string& cluster, const Route& route) override;
  base::Result<std::vector<Route>> ListRoutes(const std::string& cluster) override;

  base::Result<Zone> GetZone() override { return Zone{self_.AvailabilityZone, region_}; }

  base::Result<std::map<std::string, std::string>> GetLabelsForVolume(const api::PersistentVolume& pv) override;

  // Volumes
  base::Result<std::string> AttachDisk(const std::string& volume, const NodeName& node, bool read_only);
  base::Result<std::string> CreateDisk(const VolumeOptions& options);
  // The zones of the cluster's running instances, control-plane ones left
  // out: where a volume with no zone of its own may go. "no instances
  // returned" when none runs.
  base::Result<std::set<std::string>> GetCandidateZonesForDynamicVolume();
  base::Result<bool> DeleteDisk(const std::string& volume);
  // Deletes the EBS volume: true when this call deleted it, false with no
  // error when EC2 no longer knows it, an in-use error while it is attached.
  base::Result<bool> DeleteVolume(const std::string& vol_id);
  base::Result<std::string> DetachDisk(const std::string& volume, const NodeName& node);
  base::Result<bool> DiskIsAttached(const std::string& volume, const NodeName& node);
  base::Result<std::map<NodeName, std::map<std::string, bool>>> DisksAreAttached(
      const std::map<NodeName, std::vector<std::string>>& node_disks);
  base::Result<std::string> GetDiskPath(const std::string& volume);
  base::Result<std::map<std::string, std::string>> GetVolumeLabels(const std::string& volume);

  // Auto Scaling groups (no controller calls these; they are the
  // provider's own, for tools that size the node pool).
  base::Status ResizeInstanceGroup(const std::string& group, int size);
  base::Result<std::optional<InstanceGroupInfo>> DescribeInstanceGroup(const std::string& group);

  const std::string& Region() const { return region_; }
  const Tagging& tagging() const { return tagging_; }

  // Test hooks: the device reservation steps alone, on an instance record
  // the test makes.
  base::Result<std::pair<std::string, bool>> GetMountDeviceForTest(const Ec2Instance& in,
                                                                   const std::string& volume_id, bool assign) {
    return GetMountDevice(in, volume_id, assign);
  }
  bool EndAttachingForTest(const Ec2Instance& in, const std::string& volume_id, const std::string& device) {
    return EndAttaching(in, volume_id, device);
  }
  // The health-check step alone, on a description the test makes.
  base::Status EnsureLoadBalancerHealthCheckForTest(const XmlElement& lb, const std::string& protocol, int64_t port,
                                                    const std::string& path) {
    return EnsureLoadBalancerHealthCheck(lb, protocol, port, path);
  }

  class Api;  // the signed query calls

 private:
  using Filters = std::vector<std::pair<std::string, std::vector<std::string>>>;
  Cloud() = default;
  bool Mutating(const char* what) const;
  base::Result<std::vector<Ec2Instance>> DescribeInstances(Filters filters, std::vector<std::string> ids = {},
                                                           bool cluster_only = true);
  base::Result<std::optional<Ec2Instance>> FindInstanceByNodeName(const NodeName& node);
  base::Result<Ec2Instance> GetInstanceByNodeName(const NodeName& node);
  // The cluster's instances of these node names (in any of `states`; none:
  // every state), asked for 150 names at a time.
  base::Result<std::vector<Ec2Instance>> GetInstancesByNodeNames(const std::vector<std::string>& names,
                                                                 const std::vector<std::string>& states);
  base::Result<Ec2Instance> GetInstanceByID(const std::string& id);
  // The node's running instance; an empty name is the provider's own.
  base::Result<Ec2Instance> GetFullInstance(const NodeName& node) {
    return node.empty() ? GetInstanceByID(self_.InstanceId) : GetInstanceByNodeName(node);
  }
  base::Result<XmlElement> FindRouteTable(const std::string& cluster);
  base::Result<XmlElement> DescribeVolume(const std::string& volume_id);
  base::Result<std::optional<XmlElement>> WaitForAttachment(const std::string& volume_id, const std::string& want);
  // The device of the volume on the node (taken, in EC2's list or reserved
  // here); with `assign`, a new reservation when there is none.
  base::Result<std::pair<std::string, bool>> GetMountDevice(const Ec2Instance& in, const std::string& volume_id,
                                                            bool assign);
  bool EndAttaching(const Ec2Instance& in, const std::string& volume_id, const std::string& device);
  // The error of a refused AttachVolume; a volume in use names the
  // instance that holds it when it is attached there.
  base::Status WrapAttachError(const base::Status& err, const std::string& vol_id, const std::string& instance_id);
  base::Status ConfigureInstanceSourceDestCheck(const std::string& instance_id, bool check);
  // The instance this process runs on, by the metadata service's id.
  base::Result<Ec2Instance> BuildSelfInstance();
  base::Status CreateTags(const std::string& resource, const std::string& lifecycle, const Tags& additional);
  // Adds the cluster tags `observed` lacks (or holds empty); a tag of
  // another cluster is refused and nothing is written.
  base::Status ReadRepairClusterTags(const std::string& resource, const std::string& lifecycle,
                                     const Tags& additional,
                                     const std::vector<std::pair<std::string, std::string>>& observed);
  base::Result<std::optional<XmlElement>> DescribeLoadBalancer(const std::string& name);
  base::Status CreateProxyProtocolPolicy(const std::string& name);
  base::Status SetBackendPolicies(const std::string& name, int64_t instance_port,
                                  const std::vector<std::string>& policies);
  // The back-end ports of `lb` brought to the proxy-protocol wish of the
  // listeners; ports no listener uses lose their policies. True when a
  // port's policies were set.
  base::Result<bool> SyncProxyProtocol(const XmlElement& lb, const std::vector<Listener>& listeners, bool proxy);
  // True when the attributes differed and were written.
  base::Result<bool> SyncAttributes(const std::string& name, const Attributes& want);
  // The classic ELB `name` made, or an existing one brought to the wanted
  // subnets, groups, listeners and back-end proxy protocol; then its
  // attributes; the result is a fresh description when anything was changed,
  // else the one read first. `service_key` is the
  // service's "<namespace>/<name>", written as its service-name tag.
  base::Result<XmlElement> EnsureClassicLoadBalancer(const std::string& service_key, const std::string& name,
                                                     const std::vector<Listener>& listeners,
                                                     const std::vector<std::string>& subnets,
                                                     const std::vector<std::string>& groups, bool internal,
                                                     bool proxy, const Attributes& attributes,
                                                     const std::map<std::string, std::string>& annotations);
  // The health check of the load balancer `lb` describes made
  // "<protocol>:<port><path>" with thresholds 2 and 6, timeout 5 s and
  // interval 10 s; nothing is sent when it already is exactly that.
  base::Status EnsureLoadBalancerHealthCheck(const XmlElement& lb, const std::string& protocol, int64_t port,
                                             const std::string& path);
  base::Result<std::string> EnsureSecurityGroup(const std::string& name, const std::string& description);
  // The load balancer's group (the configured shared one, else its own
  // "cvz-elb-<name>", made when missing) followed by the service's extra
  // groups.
  base::Result<std::vector<std::string>> BuildELBSecurityGroupList(const std::string& service_key,
                                                                   const std::string& name,
                                                                   const std::map<std::string, std::string>& annotations);
  // The group of that id; none when EC2 has none (several are an error).
  base::Result<std::optional<XmlElement>> FindSecurityGroup(const std::string& id);
  base::Status SetSecurityGroupIngress(const std::string& group, const std::set<std::string>& rules);
  // The load-balancer rule (every protocol, from the group `source`) added
  // to `group` when it lacks it, or removed when it has it; true when EC2
  // was changed. The configured shared group is never changed; a group
  // that is gone is an error to add to and nothing to remove from.
  base::Result<bool> AddSecurityGroupIngress(const std::string& group, const std::string& source);
  base::Result<bool> RemoveSecurityGroupIngress(const std::string& group, const std::string& source);
  base::Status UpdateInstanceSecurityGroups(const std::string& lb_group, const std::vector<Ec2Instance>& instances);
  // The cluster's subnets in the VPC, in EC2's order; when none is tagged
  // for the cluster, the provider's own subnet whatever its tags.
  base::Result<std::vector<SubnetInfo>> FindSubnets();
  base::Result<std::vector<std::string>> FindELBSubnets(bool internal);
  // The nodes' instances, from the instance cache as long as it holds them
  // all (nodes without a usable provider ID are skipped).
  base::Result<std::vector<Ec2Instance>> InstancesForNodes(const std::vector<api::Node>& nodes);
  // Registers exactly `instances` with the load balancer `lb` describes.
  base::Status EnsureLoadBalancerInstances(const XmlElement& lb, const std::vector<Ec2Instance>& instances);

  std::unique_ptr<Api> api_;
  std::unique_ptr<InstanceCache> instance_cache_;
  Settings settings_;
  CloudConfig cfg_;
  std::string region_, vpc_id_;
  Ec2Instance self_;
  Tagging tagging_;
  base::Mutex attaching_mu_;
  std::map<NodeName, std::map<std::string, std::string>> attaching_ GUARDED_BY(attaching_mu_);
  std::map<NodeName, std::unique_ptr<DeviceAllocator>> allocators_ GUARDED_BY(attaching_mu_);
};

// The provisioned IOPS of an "io1" volume: capacity times the per-GiB
// figure, within EBS's 100 to 20000.
int64_t Io1Iops(int64_t capacity_gb, int64_t iops_per_gb);

// Registers "aws" and remembers the well-known regions once.
void Register();
// Notes a region the provider works in (logged once per region) and
// registers its container registry's credential provider
// ("aws-ecr-<region>") in the process's registry.
void RecognizeRegion(const std::string& region);
// Recognizes each of the well-known regions, in order.
void RecognizeWellKnownRegions();
// Whether the region has been recognized in this process.
bool IsRegionValid(const std::string& region);

}  // namespace unicorv::pkg::cloudprovider::aws
