// The GCE cloud provider ("gce"): nodes are compute instances found by name
// in the managed zones; external load balancers are a forwarding rule, a
// target pool, a reserved address, firewalls and legacy HTTP health checks;
// routes are project routes marked "cvz-node-route"; persistent disks are
// zonal disks attached under their own name.
//
// Every address the provider talks to is a setting: the compute API, the
// hosted-cluster API and the metadata service default to the cloud's, and
// the configuration file may point them elsewhere (tests: a loopback fake).
// The alternate token source is only ever asked over https.
//
// Thread safety: one record serves every caller at once; the node-tag cache,
// the cluster ID and the shared health check are guarded by their locks.
#pragma once

#include <rapidjson/document.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/http/http.h"
#include "base/mutex.h"
#include "machinery/util/net/ip.h"
#include "pkg/cloudprovider/cloud.h"
#include "pkg/cloudprovider/providers/gce/lb_src_ranges.h"
#include "pkg/cloudprovider/volume_labels.h"

namespace unicorv::pkg::cloudprovider::gce {

inline constexpr char kProviderName[] = "gce";
inline constexpr char kDefaultApiEndpoint[] = "https://www.googleapis.com";
inline constexpr char kDefaultContainerEndpoint[] = "https://container.googleapis.com";
inline constexpr char kDefaultMetadataURL[] = "http://metadata.google.internal.";
inline constexpr char kNodeRouteDescription[] = "cvz-node-route";
inline constexpr char kZoneLabel[] = "failure-domain.beta.corvane.internal/zone";
inline constexpr char kRegionLabel[] = "failure-domain.beta.corvane.internal/region";
inline constexpr char kLoadBalancerTypeAnnotation[] = "cloud.gce.corvane.internal/load-balancer-type";
inline constexpr int kMaxPages = 25;
inline constexpr int kMaxTargetPoolCreateInstances = 200;

struct Config {
  std::string token_url, token_body, project_id, network_name, subnetwork_name, node_instance_prefix;
  std::vector<std::string> node_tags;
  bool multizone = false;
  // Where the provider sends its requests; empty: the defaults above.
  std::string api_endpoint, container_api_endpoint, metadata_url;
  std::string ca_file;  // trusted CAs for https; empty: the system's
};
// The "global" section of the INI-style file. Unknown sections and
// variables are warned about and ignored; syntax errors and bad values fail.
base::Result<Config> ReadConfig(std::string_view text);
// The configuration as logged: every field, the token body by its size only.
std::string Redacted(const Config& c);

// The config map that holds the cluster's identity ("corv-system/ingress-uid").
class ClusterIDStore {
 public:
  virtual ~ClusterIDStore() = default;
  // The map's data; nullopt when it does not exist.
  virtual base::Result<std::optional<std::map<std::string, std::string>>> Get() = 0;
  virtual base::Status Create(const std::map<std::string, std::string>& data) = 0;
  // The map as last seen by a watch, without asking the server; nullopt
  // when none was seen (or the store does not watch).
  virtual std::optional<std::map<std::string, std::string>> Cached() { return std::nullopt; }
};
// Through the builder's "cloud-provider" client, made on first use and again
// after a failure; once made, the config map is watched. `builder` must
// outlive the store.
std::unique_ptr<ClusterIDStore> NewClusterIDStore(controller::ControllerClientBuilder* builder);

class MetricContext;

// The disk calls of the persistent-disk operations, in the project and zone
// given: each sends one request and returns the answer (an operation, or
// the disk) or the error unchanged, recording no metric; the caller
// observes its own metric context and waits for the operation.
class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  virtual base::Result<rapidjson::Document> CreateDisk(const std::string& project, const std::string& zone,
                                                       const rapidjson::Value& disk) = 0;
  virtual base::Result<rapidjson::Document> DeleteDisk(const std::string& project, const std::string& zone,
                                                       const std::string& name) = 0;
  // A missing disk is the API's 404 error.
  virtual base::Result<rapidjson::Document> GetDisk(const std::string& project, const std::string& zone,
                                                    const std::string& name) = 0;
  virtual base::Status WaitForZoneOp(const rapidjson::Document& op, const std::string& zone,
                                     const MetricContext& ctx) = 0;
};

struct Settings {
  base::clock::Clock* clock = nullptr;  // null: the real one
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(60);
  // The address ranges the health-check firewalls open: the process-wide
  // value as it stands when the settings are made.
  std::vector<std::string> lb_source_ranges = LoadBalancerSrcRanges();
};

// One instance as the provider sees it.
struct Instance {
  std::string Zone, Name;
  uint64_t ID = 0;
  std::string Type;
  std::vector<std::string> DiskDeviceNames;
  std::vector<std::string> Tags;
  std::shared_ptr<const rapidjson::Document> raw;  // the instance record as read
};

struct Disk {
  std::string Zone, Name, Kind, Type;
};

class MetricContext;  // metrics.h

// Region of a zone: the text before its last "-".
base::Result<std::string> GetGCERegion(const std::string& zone);
std::string CanonicalizeInstanceName(const std::string& name);
std::string LastComponent(const std::string& s);
base::Result<std::vector<std::string>> SplitProviderID(const std::string& id);
// Host tag: the longest network tag that is a prefix of the name.
std::optional<std::string> HostTag(const std::string& name, const std::vector<std::string>& tags);
std::string TranslateAffinityType(const std::string& affinity);
base::Result<std::string> LoadBalancerPortRange(const std::vector<api::ServicePort>& ports);
std::string MakeFirewallName(const std::string& name);
std::string MakeFirewallDescription(const std::string& service, const std::string& ip);
std::string MakeServiceDescription(const std::string& service);
std::string MakeNodesHealthCheckName(const std::string& cluster_id);
std::string MakeHealthCheckFirewallName(const std::string& cluster_id, const std::string& hc_name, bool is_nodes);
std::string MakeInstanceGroupName(const std::string& cluster_id);
// The names of the nodes, in order.
std::vector<std::string> NodeNames(const std::vector<api::Node>& nodes);
// The nodes of each zone, by their zone label, in input order; nodes
// without the label, or with an empty one, are in no zone.
std::map<std::string, std::vector<api::Node>> SplitNodesByZone(const std::vector<api::Node>& nodes);
// Whether a service proxy of this version answers the nodes' shared health
// check (1.7.2 or newer); a version that does not parse is logged and is no.
bool IsAtLeastMinNodesHealthCheckVersion(const std::string& version);
// Whether every node's service proxy passes that test; no nodes pass.
bool SupportsNodesHealthCheck(const std::vector<api::Node>& nodes);
// A new cluster identity: 8 random bytes as 16 lower-case hex digits.
base::Result<std::string> MakeUID();

// The scheme of a load balancer, in the texts the compute API uses in the
// loadBalancingScheme field of forwarding rules and backend services.
using LbScheme = std::string_view;
inline constexpr char kSchemeInternal[] = "INTERNAL";
inline constexpr char kSchemeExternal[] = "EXTERNAL";

// The internal load balancer's resources. A shared backend service is named
// after the cluster, scheme, protocol and a hash of the session affinity.
inline constexpr char kBackendShareAnnotation[] = "alpha.cloud.gce.corvane.internal/load-balancer-backend-share";
inline constexpr char kBackendShareAnnotationOld[] = "cloud.gce.corvane.internal/load-balancer-backend-share";
std::string MakeBackendServiceName(const std::string& lb, const std::string& cluster_id, bool shared,
                                   const std::string& scheme, const std::string& protocol,
                                   const std::string& affinity);
std::string MakeHealthCheckName(const std::string& lb, const std::string& cluster_id, bool shared);
std::string MakeInternalHealthCheckFirewallName(const std::string& lb, const std::string& cluster_id, bool shared);
std::string MakeBackendServiceDescription(const std::string& service, bool shared);
std::string GetNameFromLink(const std::string& link);
bool GetLoadBalancerAnnotationBackendShare(const api::Service& service);
bool ShareBackendService(const api::Service& service);
// The port numbers as texts and the first port's protocol ("UDP" without ports).
std::pair<std::vector<std::string>, std::string> GetPortsAndProtocol(const std::vector<api::ServicePort>& ports);
// A DNS search domain of the cloud's internal domain that ScrubDNS drops.
bool IsScrubbedSearch(const std::string& search);

class GCECloud final : public Interface,
                       public Instances,
                       public LoadBalancer,
                       public Routes,
                       public Zones,
                       public Clusters,
                       public VolumeLabeler {
 public:
  // Reads the local instance's project, zone and network from the metadata
  // service, then applies the configuration (null: none).
  static base::Result<std::unique_ptr<GCECloud>> New(const Config* config, Settings settings = {});
  ~GCECloud() override;

  // Interface
  Clusters* GetClusters() override { return this; }
  void Initialize(controller::ControllerClientBuilder* builder) override;
  Instances* GetInstances() override { return this; }
  LoadBalancer* GetLoadBalancer() override { return this; }
  std::string ProviderName() override { return kProviderName; }
  Routes* GetRoutes() override { return this; }
  std::pair<std::vector<std::string>, std::vector<std::string>> ScrubDNS(
      const std::vector<std::string>& nameservers, const std::vector<std::string>& searches) override;
  Zones* GetZones() override { return this; }

  // Instances
  base::Status AddSSHKeyToAllInstances(const std::string& user, const std::string& key_data) override;
  base::Result<NodeName> CurrentNodeName(const std::string& hostname) override { return hostname; }
  base::Result<std::string> ExternalID(const NodeName& node) override;
  base::Result<std::string> InstanceID(const NodeName& node) override;
  base::Result<std::string> InstanceType(const NodeName& node) override;
  base::Result<std::string> InstanceTypeByProviderID(const std::string& provider_id) override;
  base::Result<std::vector<api::NodeAddress>> NodeAddresses(const NodeName& node) override;
  base::Result<std::vector<api::NodeAddress>> NodeAddressesByProviderID(const std::string& provider_id) override;

  // LoadBalancer (the external scheme)
  base::Result<api::LoadBalancerStatus> EnsureLoadBalancer(const std::string& cluster, const api::Service& service,
                                                           const std::vector<api::Node>& nodes) override;
  base::Status EnsureLoadBalancerDeleted(const std::string& cluster, const api::Service& service) override;
  base::Result<Found> GetLoadBalancer(const std::string& cluster, const api::Service& service) override;
  base::Status UpdateLoadBalancer(const std::string& cluster, const api::Service& service,
                                  const std::vector<api::Node>& nodes) override;

  // Routes
  base::Status CreateRoute(const std::string& cluster, const std::string& name_hint, const Route& route) override;
  base::Status DeleteRoute(const std::string& cluster, const Route& route) override;
  base::Result<std::vector<Route>> ListRoutes(const std::string& cluster) override;

  // Zones
  base::Result<Zone> GetZone() override { return Zone{local_zone_, region_}; }

  // Clusters
  base::Result<std::vector<std::string>> ListClusters() override;
  base::Result<std::string> Master(const std::string& cluster) override;

  // VolumeLabeler: GCE persistent-disk volumes.
  base::Result<std::map<std::string, std::string>> GetLabelsForVolume(const api::PersistentVolume& pv) override;

  // Disks
  base::Status AttachDisk(const std::string& disk, const NodeName& node, bool read_only);
  base::Status CreateDisk(const std::string& name, std::string disk_type, const std::string& zone, int64_t size_gb,
                          const std::map<std::string, std::string>& tags);
  base::Status DeleteDisk(const std::string& disk);
  base::Status DetachDisk(const std::string& device, const NodeName& node);
  base::Result<bool> DiskIsAttached(const std::string& disk, const NodeName& node);
  base::Result<std::map<std::string, bool>> DisksAreAttached(const std::vector<std::string>& disks,
                                                            const NodeName& node);
  base::Result<std::map<std::string, std::string>> GetAutoLabelsForPD(const std::string& disk,
                                                                      const std::string& zone);

  // The compute service's load-balancing and grouping resources, one
  // request each (a list: its first page), counted in the API metrics under
  // the resource's own request words; a change waits for its operation.
  // Records are the compute API's. The deletes of backend services, SSL
  // certificates, target proxies and URL maps take a missing resource as
  // done; every other error passes through unchanged.
  using Record = rapidjson::Document;
  base::Result<Record> GetGlobalAddress(const std::string& name);
  base::Status DeleteGlobalAddress(const std::string& name);
  base::Status ReserveGlobalAddress(const rapidjson::Value& addr);
  base::Result<Record> GetRegionAddress(const std::string& name, const std::string& region);
  base::Status DeleteRegionAddress(const std::string& name, const std::string& region);
  base::Status ReserveRegionAddress(const rapidjson::Value& addr, const std::string& region);
  base::Result<Record> GetGlobalBackendService(const std::string& name);
  base::Result<Record> ListGlobalBackendServices();
  base::Status CreateGlobalBackendService(const rapidjson::Value& bs);
  base::Status UpdateGlobalBackendService(const rapidjson::Value& bs);
  base::Status DeleteGlobalBackendService(const std::string& name);
  base::Result<Record> GetGlobalBackendServiceHealth(const std::string& name, const std::string& group_link);
  base::Result<Record> GetRegionBackendService(const std::string& name, const std::string& region);
  base::Result<Record> ListRegionBackendServices(const std::string& region);
  base::Status CreateRegionBackendService(const rapidjson::Value& bs, const std::string& region);
  base::Status UpdateRegionBackendService(const rapidjson::Value& bs, const std::string& region);
  base::Status DeleteRegionBackendService(const std::string& name, const std::string& region);
  base::Result<Record> GetRegionalBackendServiceHealth(const std::string& name, const std::string& region,
                                                       const std::string& group_link);
  base::Result<Record> GetSslCertificate(const std::string& name);
  base::Result<Record> ListSslCertificates();
  base::Result<Record> CreateSslCertificate(const rapidjson::Value& cert);
  base::Status DeleteSslCertificate(const std::string& name);
  base::Result<Record> GetFirewall(const std::string& name);
  base::Status CreateFirewall(const rapidjson::Value& fw);
  base::Status UpdateFirewall(const rapidjson::Value& fw);
  base::Status DeleteFirewall(const std::string& name);
  base::Result<Record> GetGlobalForwardingRule(const std::string& name);
  base::Result<Record> ListGlobalForwardingRules();
  base::Result<Record> CreateGlobalForwardingRule(const std::string& proxy_link, const std::string& ip,
                                                  const std::string& name, const std::string& port_range);
  base::Status SetProxyForGlobalForwardingRule(const std::string& name, const std::string& proxy_link);
  base::Status DeleteGlobalForwardingRule(const std::string& name);
  base::Result<Record> GetRegionForwardingRule(const std::string& name, const std::string& region);
  base::Result<Record> ListRegionForwardingRules(const std::string& region);
  base::Status CreateRegionForwardingRule(const rapidjson::Value& rule, const std::string& region);
  base::Status DeleteRegionForwardingRule(const std::string& name, const std::string& region);
  base::Result<Record> GetHttpHealthCheck(const std::string& name);
  base::Result<Record> ListHttpHealthChecks();
  base::Status CreateHttpHealthCheck(const rapidjson::Value& hc);
  base::Status UpdateHttpHealthCheck(const rapidjson::Value& hc);
  base::Status DeleteHttpHealthCheck(const std::string& name);
  base::Result<Record> GetHttpsHealthCheck(const std::string& name);
  base::Result<Record> ListHttpsHealthChecks();
  base::Status CreateHttpsHealthCheck(const rapidjson::Value& hc);
  base::Status UpdateHttpsHealthCheck(const rapidjson::Value& hc);
  base::Status DeleteHttpsHealthCheck(const std::string& name);
  base::Result<Record> GetHealthCheck(const std::string& name);
  base::Result<Record> ListHealthChecks();
  base::Status CreateHealthCheck(const rapidjson::Value& hc);
  base::Status UpdateHealthCheck(const rapidjson::Value& hc);
  base::Status DeleteHealthCheck(const std::string& name);
  base::Result<Record> GetInstanceGroup(const std::string& name, const std::string& zone);
  base::Result<Record> ListInstanceGroups(const std::string& zone);
  base::Result<Record> CreateInstanceGroup(const std::string& name, const std::string& zone);
  base::Status DeleteInstanceGroup(const std::string& name, const std::string& zone);
  base::Result<Record> ListInstancesInInstanceGroup(const std::string& name, const std::string& zone,
                                                    const std::string& state);
  // Instance links; an empty list sends nothing.
  base::Status AddInstancesToInstanceGroup(const std::string& name, const std::string& zone,
                                           const std::vector<std::string>& instances);
  base::Status RemoveInstancesFromInstanceGroup(const std::string& name, const std::string& zone,
                                                const std::vector<std::string>& instances);
  base::Status SetNamedPortsOfInstanceGroup(const std::string& name, const std::string& zone,
                                            const std::vector<std::pair<std::string, int64_t>>& ports);
  base::Result<Record> GetTargetPool(const std::string& name, const std::string& region);
  base::Result<Record> CreateTargetPool(const rapidjson::Value& pool, const std::string& region);
  base::Status DeleteTargetPool(const std::string& name, const std::string& region);
  // Instance links; an empty list is still sent.
  base::Status AddInstancesToTargetPool(const std::string& name, const std::string& region,
                                        const std::vector<std::string>& instances);
  base::Status RemoveInstancesFromTargetPool(const std::string& name, const std::string& region,
                                             const std::vector<std::string>& instances);
  base::Result<Record> GetTargetHttpProxy(const std::string& name);
  base::Result<Record> ListTargetHttpProxies();
  base::Result<Record> CreateTargetHttpProxy(const rapidjson::Value& url_map, const std::string& name);
  base::Status SetUrlMapForTargetHttpProxy(const rapidjson::Value& proxy, const rapidjson::Value& url_map);
  base::Status DeleteTargetHttpProxy(const std::string& name);
  base::Result<Record> GetTargetHttpsProxy(const std::string& name);
  base::Result<Record> ListTargetHttpsProxies();
  base::Result<Record> CreateTargetHttpsProxy(const rapidjson::Value& url_map, const rapidjson::Value& cert,
                                              const std::string& name);
  base::Status SetUrlMapForTargetHttpsProxy(const rapidjson::Value& proxy, const rapidjson::Value& url_map);
  base::Status SetSslCertificateForTargetHttpsProxy(const rapidjson::Value& proxy, const rapidjson::Value& cert);
  base::Status DeleteTargetHttpsProxy(const std::string& name);
  base::Result<Record> GetUrlMap(const std::string& name);
  base::Result<Record> ListUrlMaps();
  base::Result<Record> CreateUrlMap(const rapidjson::Value& backend_service, const std::string& name);
  base::Result<Record> UpdateUrlMap(const rapidjson::Value& url_map);
  base::Status DeleteUrlMap(const std::string& name);
  // The zone records of a region, the first page, in the API's order.
  base::Result<std::vector<Record>> ListZonesInRegion(const std::string& region);

  // Lookups the other parts share.
  base::Result<Instance> GetInstanceByName(const std::string& name);
  base::Result<std::vector<Instance>> GetInstancesByNames(const std::vector<std::string>& names);
  base::Result<std::vector<std::string>> GetNodeTags(const std::vector<std::string>& names);
  base::Result<std::set<std::string>> GetAllZones();
  base::Result<std::vector<std::string>> AliasRanges(const NodeName& node);
  base::Result<std::string> ClusterID();
  // The cluster's own id when a different provider id is set (the
  // federation's view of it); none otherwise.
  base::Result<std::optional<std::string>> FederationID();

  const std::string& Region() const { return region_; }
  const std::string& ProjectID() const { return project_; }
  const std::vector<std::string>& ManagedZones() const { return zones_; }
  const std::string& NetworkURL() const { return network_url_; }
  const std::string& SubnetworkURL() const { return subnetwork_url_; }  // empty: none
  bool OnXPN() const { return on_xpn_; }
  // The identity store the load balancers name their resources by; set by
  // Initialize, or directly (an in-memory one in tests).
  void SetClusterIDStore(std::unique_ptr<ClusterIDStore> store);
  // The disk calls of the persistent-disk operations, on this record's API.
  ServiceManager& Manager() { return *manager_; }

  class Api;  // the compute, hosted-cluster and metadata calls

 private:
  GCECloud() = default;
  base::Result<bool> IsCurrentInstance(const std::string& name);
  base::Result<Instance> GetInstanceInZone(const std::string& project, const std::string& zone,
                                           const std::string& name);
  base::Result<std::vector<std::string>> ComputeHostTags(const std::vector<Instance>& hosts);
  base::Result<Disk> FindDisk(const std::string& name, const std::string& zone, bool* found);
  // The disk in `zone`; a zone without it is a not-found error naming both.
  base::Result<Disk> GetDiskByName(const std::string& name, const std::string& zone);
  base::Result<Disk> GetDiskUnknownZone(const std::string& name);
  // The record that attaches `disk` to an instance under its own name.
  Record ConvertDiskToAttachedDisk(const Disk& disk, bool read_only) const;
  // Finds the disk in the managed zones and deletes it there; DeleteDisk
  // reads what its errors mean.
  base::Status DoDeleteDisk(const std::string& name);
  friend std::unique_ptr<ServiceManager> NewServiceManager(GCECloud* gce);
  base::Result<api::LoadBalancerStatus> EnsureExternal(const api::Service& service, const std::vector<api::Node>& nodes);
  base::Status UpdateExternal(const api::Service& service, const std::vector<api::Node>& nodes);
  // The steps of the external pass. The checks answer whether the resource
  // exists and whether it must be remade (the forwarding rule also its IP).
  struct Presence {
    bool exists = false, needs_update = true;
    std::string ip;
  };
  base::Result<Presence> ForwardingRuleNeedsUpdate(const std::string& name, const std::string& region,
                                                   const std::string& requested_ip,
                                                   const std::vector<api::ServicePort>& ports);
  base::Status CreateForwardingRule(const std::string& name, const std::string& service, const std::string& region,
                                    const std::string& ip, const std::vector<api::ServicePort>& ports);
  base::Result<bool> ProjectOwnsStaticIP(const std::string& region, const std::string& ip);
  // The address reserved under `name` (with `existing` when not empty) and
  // whether the reservation was there before.
  base::Result<std::pair<std::string, bool>> EnsureStaticIP(const std::string& name, const std::string& service,
                                                            const std::string& region, const std::string& existing);
  base::Result<Presence> FirewallNeedsUpdate(const std::string& name, const std::string& service,
                                             const std::string& ip, const std::vector<std::string>& ports,
                                             const std::vector<machinery::util::net::IPNet>& ranges);
  base::Result<Presence> TargetPoolNeedsUpdate(const std::string& name, const std::string& region,
                                               const std::string& affinity);
  base::Status DeleteExternal(const api::Service& service);
  base::Status DeleteTargetPoolAndChecks(const std::string& name, const std::vector<std::string>& checks);
  base::Status CreateTargetPool(const std::string& name, const std::string& service, const std::string& ip,
                                const std::vector<Instance>& hosts, const std::string& affinity,
                                const std::optional<rapidjson::Document>& check);
  base::Status UpdateTargetPool(const std::string& name, std::set<std::string> current,
                                const std::vector<Instance>& hosts);
  base::Result<rapidjson::Document> EnsureHttpHealthCheck(const std::string& name, const std::string& path, int port);
  base::Status EnsureHealthCheckFirewall(const std::string& service, const std::string& ip,
                                         const std::vector<Instance>& hosts, const std::string& hc_name, int port,
                                         bool is_nodes);
  base::Status PutFirewall(bool create, const std::string& name, const std::string& description,
                           const std::vector<std::string>& ranges, const std::vector<std::string>& ports,
                           const std::string& protocol, const std::vector<Instance>& hosts);
  base::Status PutFirewallTags(bool create, const std::string& name, const std::string& description,
                               const std::vector<std::string>& ranges, const std::vector<std::string>& ports,
                               const std::string& protocol, const std::vector<std::string>& tags);
  // The internal scheme (internal_lb.cc, internal_resources.cc).
  base::Result<api::LoadBalancerStatus> EnsureInternal(const std::string& cluster_id, const api::Service& service,
                                                       const rapidjson::Value* existing_rule,
                                                       const std::vector<api::Node>& nodes);
  base::Status UpdateInternal(const std::string& cluster_id, const api::Service& service,
                              const std::vector<api::Node>& nodes);
  base::Status DeleteInternal(const std::string& cluster_id, const api::Service& service);
  void ClearPreviousInternalResources(const std::string& lb, const rapidjson::Value& existing_bs,
                                      const std::string& expected_bs, const std::string& expected_hc);
  base::Status TeardownInternalBackendService(const std::string& name);
  base::Status TeardownInternalHealthCheckAndFirewall(const std::string& name);
  base::Result<std::vector<std::string>> EnsureInternalInstanceGroups(const std::string& name,
                                                                      const std::vector<api::Node>& nodes);
  base::Result<std::string> EnsureInternalInstanceGroup(const std::string& name, const std::string& zone,
                                                        const std::vector<std::string>& nodes);
  base::Status EnsureInternalInstanceGroupsDeleted(const std::string& name);
  base::Result<rapidjson::Document> EnsureInternalHealthCheck(const std::string& name, const std::string& service,
                                                              bool shared, const std::string& path, int port);
  base::Status EnsureInternalFirewalls(const std::string& lb, const std::string& cluster_id, const std::string& svc,
                                       const api::Service& service, const std::string& hc_port, bool shared_hc,
                                       const std::vector<api::Node>& nodes);
  base::Status EnsureInternalFirewall(const std::string& name, const std::string& description,
                                      const std::vector<std::string>& ranges, const std::vector<std::string>& ports,
                                      const std::string& protocol, const std::vector<api::Node>& nodes);
  base::Status EnsureInternalBackendService(const std::string& name, const std::string& description,
                                            const std::string& affinity, const std::string& scheme,
                                            const std::string& protocol, const std::vector<std::string>& groups,
                                            const std::string& hc_link);
  base::Status EnsureInternalBackendServiceGroups(const std::string& name, const std::vector<std::string>& groups);
  // The resource family's requests (resources.cc).
  enum class Scope { kGlobal, kRegion, kZone };
  std::string ScopeURL(Scope scope, const std::string& where) const;
  base::Result<Record> ReadResource(const MetricContext& ctx, const std::string& url);
  base::Status ChangeResource(const MetricContext& ctx, std::string_view method, const std::string& url,
                              const std::string& body, const std::string& scope_url, bool missing_is_done = false);
  std::string InstanceURL(const std::string& zone, const std::string& name) const;
  // The body that names instances of `zone` to an instance group:
  // {"instances": [{"instance": <instance URL>}, ...]}, in order.
  std::string ToInstanceReferences(const std::string& zone, const std::vector<std::string>& names) const;
  std::string TargetPoolURL(const std::string& name) const;
  std::string GetBackendServiceLink(const std::string& name) const;
  // The local instance's project ID and zone, from the metadata server.
  base::Result<std::pair<std::string, std::string>> GetProjectAndZone();
  // The hosted clusters of one zone, in the order the service answers.
  base::Result<std::vector<std::string>> ListClustersInZone(const std::string& zone);

  std::unique_ptr<Api> api_;
  std::unique_ptr<ServiceManager> manager_;  // on api_
  Settings settings_;
  std::string project_, region_, local_zone_, network_url_, subnetwork_url_, network_project_, node_prefix_;
  std::vector<std::string> zones_, node_tags_;
  bool on_xpn_ = false;

  base::Mutex tag_mu_;
  std::set<std::string> last_node_names_ GUARDED_BY(tag_mu_);
  std::vector<std::string> last_node_tags_ GUARDED_BY(tag_mu_);
  bool tags_computed_ GUARDED_BY(tag_mu_) = false;

  base::Mutex id_mu_;
  std::unique_ptr<ClusterIDStore> id_store_ GUARDED_BY(id_mu_);
  // Reads (or creates) the stored identity unless it is known.
  base::Status LoadClusterID() REQUIRES(id_mu_);
  std::optional<std::string> cluster_id_ GUARDED_BY(id_mu_), provider_id_ GUARDED_BY(id_mu_);

  // The shared nodes health check and its firewall, and the internal load
  // balancers' shared backend services, health checks and instance groups.
  base::Mutex shared_resource_mu_;
};

// Registers the "gce" factory (reads the configuration, then New) and the
// provider's metrics.
void Register();

// The record's disk calls, sent with its stable compute API; `gce` outlives it.
std::unique_ptr<ServiceManager> NewServiceManager(GCECloud* gce);

}  // namespace unicorv::pkg::cloudprovider::gce
