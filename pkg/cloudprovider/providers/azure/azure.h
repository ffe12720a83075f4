// The Azure cloud provider ("azure"): nodes are virtual machines named
// like the node in the configured resource group; a cluster has one
// external and one internal load balancer whose frontends, probes and rules
// are the services', plus rules in the cluster's network security group;
// routes live in the configured route table; data disks are attached to a
// machine's storage profile at a LUN.
//
// Every read-modify-write of a shared record (load balancer, security
// group, network interface, virtual machine) holds a lock per record and
// sends the record's ETag in If-Match, re-reading when someone else wrote
// it meanwhile, so services reconciled at once lose no rule or disk. Only
// 2xx answers count as success; with back-off on, 409, 429 and 5xx are
// tried again and the last error is returned.
//
// Every endpoint (Active Directory, Resource Manager, instance metadata) is
// a setting of the configuration file; the defaults are the public cloud's.
//
// Thread safety: one record serves every caller at once.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/mutex.h"
#include "pkg/cloudprovider/azureauth/config.h"
#include "pkg/cloudprovider/azureauth/token.h"
#include "pkg/cloudprovider/cloud.h"

namespace unicorv::pkg::cloudprovider::azure {

inline constexpr char kProviderName[] = "azure";
inline constexpr char kInternalAnnotation[] = "service.beta.corvane.internal/azure-load-balancer-internal";

// The configuration file, its cloud environments and the service
// principal's token are shared with the registry credential provider for
// the subscription's container registries.
using azureauth::Config;
using azureauth::Environment;
using azureauth::GetServicePrincipalToken;
using azureauth::kDefaultMetadataURL;
using azureauth::ParseConfig;
using azureauth::ServicePrincipalToken;

// The CRC-32 (Koopman polynomial, reflected, all-ones start, final
// inversion) of the text, in decimal.
std::string MakeCRC32(std::string_view text);
// The lowest free priority from 500 to 4095.
base::Result<int> NextAvailablePriority(const std::vector<int>& used);
base::Result<std::string> SplitProviderID(const std::string& provider_id);
base::Result<std::string> LastSegment(const std::string& id);
bool IsInternal(const api::Service& s);
// A service's rules begin with, and its frontend is named, the service's
// balancer name.
std::string RulePrefix(const api::Service& s);
std::string FrontendIPConfigName(const api::Service& s);
std::string SecurityRuleName(const api::Service& s, const api::ServicePort& p, const std::string& source);
std::string LoadBalancerRuleName(const api::Service& s, const api::ServicePort& p);
// The fault domain ("FD") of the instance metadata service's InstanceInfo
// document; "" when it has none. A document that is no JSON object, or
// whose "ID", "UD" or "FD" is neither a string nor null, is an error.
base::Result<std::string> ReadFaultDomain(std::string_view body);

struct Settings {
  base::clock::Clock* clock = nullptr;  // null: the real one
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(60);
  std::chrono::nanoseconds metadata_timeout = std::chrono::seconds(5);
  // The process's command line, which tells whether this process keeps the
  // pool of shared storage accounts (the controller manager does); empty:
  // read from /proc/self/cmdline.
  std::vector<std::string> process_args;
};

class StorageClient;
struct ArmResponse;

// An operation's own lines, at verbosity 2, around the back-off of one of
// its requests: when the first try failed and is tried again, and when
// the retries failed too. Empty: no line. `first_error`: the first
// line ends with the first try's error.
struct BackoffLines {
  std::string backing_off, abort;
  bool first_error = false;
};

// The lines of a read-modify-write: for the write back and for the delete.
struct WriteLines {
  BackoffLines put, remove;
};

class Cloud final : public Interface, public Instances, public LoadBalancer, public Routes, public Zones {
 public:
  static base::Result<std::unique_ptr<Cloud>> New(const Config& config, const Environment& env, Settings settings = {});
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
    return base::Unimplemented("not supported");
  }
  base::Result<NodeName> CurrentNodeName(const std::string& hostname) override { return hostname; }
  base::Result<std::string> ExternalID(const NodeName& node) override { return InstanceID(node); }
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

  base::Result<Zone> GetZone() override;

  // Data disks of a node's machine.
  base::Status AttachDisk(bool managed, const std::string& name, const std::string& uri, const NodeName& node, int lun,
                          const std::string& caching);
  base::Status DetachDiskByName(const std::string& name, const std::string& uri, const NodeName& node);
  base::Result<int> GetDiskLun(const std::string& name, const std::string& uri, const NodeName& node);
  base::Result<int> GetNextDiskLun(const NodeName& node);
  base::Result<std::map<std::string, bool>> DisksAreAttached(const std::vector<std::string>& names, const NodeName& node);
  // Managed disks.
  base::Result<std::string> CreateManagedDisk(const std::string& name, const std::string& sku, int size_gb,
                                              const std::map<std::string, std::string>& tags);
  base::Status DeleteManagedDisk(const std::string& uri);

  // File shares in an account of the resource group: the one named, else
  // the first whose type and location match and whose key can be read.
  // Answers the account's name and key.
  base::Result<std::pair<std::string, std::string>> CreateFileShare(const std::string& share, const std::string& account,
                                                                    const std::string& sku, const std::string& location,
                                                                    int size_gb);
  base::Status DeleteFileShare(const std::string& account, const std::string& key, const std::string& share);

  // Blob disks: VHD page blobs in a pool account shared with other disks,
  // in an account of the disk's own (standalone), or in the "vhds"
  // container of a named account (CreateVolume).
  base::Result<std::string> CreateBlobDisk(const std::string& name, const std::string& sku, int size_gb, bool standalone);
  base::Status DeleteBlobDisk(const std::string& uri, bool forced);
  struct CreatedVolume {
    std::string blob, uri;
    int size_gb = 0;
  };
  base::Result<CreatedVolume> CreateVolume(const std::string& name, const std::string& account, const std::string& sku,
                                           const std::string& location, int size_gb);
  base::Status DeleteVolume(const std::string& uri);

  // Storage accounts of the resource group and their keys.
  struct AccountWithLocation {
    std::string Name, StorageType, Location;
  };
  base::Result<std::vector<AccountWithLocation>> GetStorageAccounts();
  base::Result<std::string> GetStorageAccesskey(const std::string& account);
  // A client of the account's storage services; "error creating azure client: ..." when the
  // name is empty or the key is no base64 text.
  base::Result<std::unique_ptr<StorageClient>> StorageFor(const std::string& account, const std::string& key) const;

  const Config& config() const { return cfg_; }
  const Environment& environment() const { return env_; }

  class Arm;        // the Resource Manager calls
  class BlobDisks;  // the blob disk controller and its account pool
  Arm& arm() { return *arm_; }
  std::string ResourceID(const std::string& provider, const std::string& kind, const std::string& name) const;

 private:
  Cloud() = default;
  // Runs `change` on the record at `path` under that record's lock: read
  // (with ETag), change, write with If-Match; a record someone else wrote
  // meanwhile is read again. `change` answers whether anything changed, or
  // an error; `missing` builds the record when there is none (null: a
  // missing record is an error). An answer that is no JSON object, or a
  // list or object of another type that `change` meets (Record::shape),
  // fails it before any write. `lines` name the write's back-off in the
  // log.
  class Record;
  base::Status ReadModifyWrite(const std::string& path, const std::function<base::Result<bool>(Record&)>& change,
                               const std::function<std::string()>& missing = nullptr, const WriteLines& lines = {});
  base::Result<std::string> IPForMachine(const NodeName& node);
  // The managed name, or the name of the address the service asks for.
  base::Result<std::string> DeterminePublicIPName(const std::string& cluster, const api::Service& s);
  // The public IP address `name`, made static in the location and tagged
  // with the service when there is none; one that exists is used as it is.
  base::Result<ArmResponse> EnsurePublicIPExists(const std::string& service, const std::string& name);
  // Deletes the public IP address `name`; one already gone counts as deleted.
  base::Status EnsurePublicIPDeleted(const std::string& service, const std::string& name);
  // Brings the group's inbound rules for `service` in line with it (none
  // when it is not wanted) in `group`; answers whether they changed. Rules
  // whose names do not carry the service's prefix stay as they are.
  base::Result<bool> ReconcileSecurityGroup(Record& group, const api::Service& service, bool wanted);
  // Brings the service's parts of one load balancer record in line, in
  // memory: with `frontend` (the properties of its frontend) the service is
  // wanted there, without it taken off. Answers whether the record changed.
  base::Result<bool> ReconcileLoadBalancer(Record& lb, const rapidjson::Value* frontend, const std::string& cluster,
                                           const api::Service& service, bool internal);
  base::Status EnsureHostInPool(const std::string& service, const NodeName& node, const std::string& pool_id);
  base::Status CleanupLoadBalancer(const std::string& cluster, const api::Service& service, bool internal);
  base::Status UpdateDataDisks(const NodeName& node, const std::function<base::Result<bool>(Record&)>& change);
  base::Mutex& LockFor(const std::string& path);
  // The disk controllers, made last at construction: the blob disk
  // controller with its account pool (the data-disk and managed-disk
  // operations are the provider's own and need nothing made).
  base::Status InitDiskControllers();
  // This machine's fault domain, asked of the instance metadata service.
  base::Result<std::string> FetchFaultDomain();

  std::unique_ptr<Arm> arm_;
  std::unique_ptr<BlobDisks> blobs_;
  Settings settings_;
  Config cfg_;
  Environment env_;
  base::Mutex locks_mu_;
  std::map<std::string, std::unique_ptr<base::Mutex>> locks_ GUARDED_BY(locks_mu_);
  base::Mutex zone_mu_;
  std::optional<std::string> fault_domain_ GUARDED_BY(zone_mu_);
};

// Registers "azure": ParseConfig, then New.
void Register();

}  // namespace unicorv::pkg::cloudprovider::azure
