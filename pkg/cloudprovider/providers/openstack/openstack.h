// The OpenStack provider: its configuration file, the identity service's
// token and catalogue, the local instance's metadata, Nova servers as
// instances and zones, Neutron router routes and load balancers, and
// Cinder volumes.
//
// Thread safety: the provider is read-only after New except for the token
// (renewed under a mutex), the metadata cache and the facets made on first
// use (under a mutex); route changes of one router are serialised.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <rapidjson/document.h>

#include "base/clock/clock.h"
#include "base/mutex.h"
#include "pkg/cloudprovider/cloud.h"

namespace unicorv::pkg::util::exec {
class Interface;
}
namespace unicorv::pkg::util::mount {
class Interface;
}

namespace unicorv::pkg::cloudprovider::openstack {

inline constexpr char kProviderName[] = "openstack";

struct GlobalOpts {
  std::string AuthUrl, Username, UserId, Password, TenantId, TenantName, TrustId, DomainId, DomainName, Region,
      CAFile;
};
struct LoadBalancerOpts {
  std::string LBVersion, SubnetId, FloatingNetworkId, LBMethod;
  bool CreateMonitor = false;
  std::chrono::nanoseconds MonitorDelay{0}, MonitorTimeout{0};
  uint64_t MonitorMaxRetries = 0;
  bool ManageSecurityGroups = false;
  std::string NodeSecurityGroupID;
};
struct BlockStorageOpts {
  std::string BSVersion = "auto";
  bool TrustDevicePath = false;
};
struct RouterOpts {
  std::string RouterId;
};
struct Config {
  GlobalOpts Global;
  LoadBalancerOpts LoadBalancer;
  BlockStorageOpts BlockStorage;
  RouterOpts Route;
};

// Every section and key of the tables, names in any case; anything else,
// or a value that does not parse, rejects the whole file.
base::Result<Config> ReadConfig(std::string_view text);
// Duration text such as "5s", "-1.5h" or "1m30s".
base::Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

inline constexpr base::ErrorKind kObjectNotFound{base::Code::kNotFound, "Failed to find object"};
inline constexpr base::ErrorKind kMultipleMatches{base::Code::kFailedPrecondition,
                                                  "Multiple results where only one expected"};
inline constexpr base::ErrorKind kNoHostAddress{base::Code::kNotFound, "No address found for host"};
inline constexpr base::ErrorKind kEmptyMetadataUUID{base::Code::kInvalidArgument,
                                                    "Invalid OpenStack metadata, got empty uuid"};
inline constexpr base::ErrorKind kRouterIDNotSet{base::Code::kFailedPrecondition,
                                                 "router-id not set in cloud provider config"};
inline const base::Status& ErrObjectNotFound() { return base::Sentinel<kObjectNotFound>(); }
inline const base::Status& ErrMultipleMatches() { return base::Sentinel<kMultipleMatches>(); }
inline const base::Status& ErrNoHostAddress() { return base::Sentinel<kNoHostAddress>(); }
inline const base::Status& ErrEmptyMetadataUUID() { return base::Sentinel<kEmptyMetadataUUID>(); }
inline const base::Status& ErrRouterIDNotSet() { return base::Sentinel<kRouterIDNotSet>(); }

// The instance metadata document ("openstack/2012-08-10/meta_data.json").
struct Metadata {
  std::string Uuid, Name, AvailabilityZone;
};
base::Result<Metadata> ParseMetadata(std::string_view json);

// Where the local instance's facts come from; the defaults are the
// well-known places on an OpenStack server.
struct Settings {
  std::string instance_id_file = "/var/lib/cloud/data/instance-id";
  std::string config_drive_device = "/dev/disk/by-label/config-2";
  std::string metadata_url = "http://169.254.169.254";
  std::string temp_dir;  // for the config drive's mount point; "" the system's
  std::shared_ptr<util::mount::Interface> mounter;  // null: the host's
  std::shared_ptr<util::exec::Interface> runner;    // null: the host's (blkid)
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(60);
  std::string disk_by_id_dir = "/dev/disk/by-id";
  base::clock::Clock* clock = nullptr;  // the load balancer's waits; null: the real one
};

// The name filter that matches exactly `node`: "^" + escaped + "$".
std::string ServerNameFilter(const std::string& node);

// A Nova server as the provider reads it.
struct Server {
  std::string id, name, access_ipv4, access_ipv6;
  // network name -> (OS-EXT-IPS:type, addr), networks in name order
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> addresses;
};
base::Result<Server> DecodeServer(const rapidjson::Value& v);
// "floating" or network "public": ExternalIP, else InternalIP; access
// addresses last; no pair twice.
std::vector<api::NodeAddress> NodeAddressesOf(const Server& s);
// The first InternalIP, else the first address.
base::Result<std::string> AddressOf(const std::vector<api::NodeAddress>& addrs);

// A Cinder volume as the provider reads it (first attachment only).
struct Volume {
  std::string AttachedServerId, AttachedDevice, ID, Name, Status;
};
// A version of the version document: "id", "status".
struct ApiVersion {
  std::string id, status;
};
// "v1", "v2" or "": the highest-ID CURRENT one, else SUPPORTED.
std::string DetectBlockStorageVersion(std::vector<ApiVersion> versions);
// The client version a listed version stands for: "v1" for v1.0, "v2" for
// v2.0 (in any letter case), "" for any other.
std::string AutoVersionSelector(const ApiVersion& version);
// The /dev/disk/by-id names a volume shows as, in the order they are tried.
std::vector<std::string> DeviceNameCandidates(const std::string& volume_id);

// Runs the scheduled undo steps, latest first, unless disarmed.
class Caller {
 public:
  ~Caller();
  void Disarm() { armed_ = false; }
  void Schedule(std::function<void()> undo) { undo_.push_back(std::move(undo)); }

 private:
  bool armed_ = true;
  std::vector<std::function<void()>> undo_;
};

class Client;  // the token, the catalogue and the service requests

class OpenStack final : public Interface, public Zones {
 public:
  static base::Result<std::unique_ptr<OpenStack>> New(const Config& config, Settings settings = {});
  ~OpenStack() override;

  Clusters* GetClusters() override { return nullptr; }
  void Initialize(controller::ControllerClientBuilder*) override {}
  Instances* GetInstances() override;
  LoadBalancer* GetLoadBalancer() override;
  std::string ProviderName() override { return kProviderName; }
  Routes* GetRoutes() override;
  std::pair<std::vector<std::string>, std::vector<std::string>> ScrubDNS(
      const std::vector<std::string>& nameservers, const std::vector<std::string>& searches) override {
    return {nameservers, searches};
  }
  Zones* GetZones() override;
  base::Result<Zone> GetZone() override;

  // The node names of the ACTIVE servers whose names match `name_filter`
  // (the compute service's regular expression).
  base::Result<std::vector<std::string>> List(const std::string& name_filter);
  // This machine's instance ID, found at construction.
  const std::string& InstanceID() const { return local_instance_id_; }
  base::Result<Metadata> GetMetadata();

  // The block-storage operations the Cinder volume plugin calls.
  base::Result<std::string> AttachDisk(const std::string& instance, const std::string& volume);
  base::Result<std::pair<std::string, std::string>> CreateVolume(const std::string& name, int size_gb,
                                                                 const std::string& type, const std::string& zone,
                                                                 const std::map<std::string, std::string>* tags);
  base::Status DeleteVolume(const std::string& volume);
  base::Status DetachDisk(const std::string& instance, const std::string& volume);
  base::Result<bool> DiskIsAttached(const std::string& instance, const std::string& volume);
  // A volume the service does not know is not attached; any other failed
  // read fails the call rather than being taken for "detached".
  base::Result<std::map<std::string, bool>> DisksAreAttached(const std::string& instance,
                                                             const std::vector<std::string>& volumes);
  base::Result<std::string> GetAttachmentDiskPath(const std::string& instance, const std::string& volume);
  // The volume's entry below the by-id directory, "" when none.
  std::string GetDevicePath(const std::string& volume);
  struct Pending {
    bool pending = false;
    std::string status;
  };
  base::Result<Pending> OperationPending(const std::string& volume);
  bool ShouldTrustDevicePath() const { return cfg_.BlockStorage.TrustDevicePath; }
  base::Result<Volume> GetVolume(const std::string& volume);
  Client& client() { return *client_; }
  const Config& config() const { return cfg_; }

 private:
  OpenStack() = default;
  base::Result<std::string> ReadInstanceID();
  base::Result<Metadata> MetadataFromConfigDrive();
  base::Result<Metadata> MetadataFromService();
  // The compute endpoint, warned about when the catalogue lacks it.
  base::Result<std::string> ComputeEndpoint();
  // The networking endpoint, the same way.
  base::Result<std::string> NetworkEndpoint();
  // The block-storage endpoint and its version ("v1"/"v2").
  base::Result<std::pair<std::string, std::string>> VolumeService();
  // Whether the volume names an attached server.
  base::Result<bool> DiskIsUsed(const std::string& volume);

  Config cfg_;
  Settings settings_;
  std::unique_ptr<Client> client_;
  std::string local_instance_id_;
  std::unique_ptr<Instances> instances_;
  std::unique_ptr<Routes> routes_;
  // (version, network endpoint) -> implementation.
  std::map<std::pair<std::string, std::string>, std::unique_ptr<LoadBalancer>> balancers_;
  base::Mutex facets_mu_;
  base::Mutex md_mu_;
  std::optional<Metadata> metadata_ GUARDED_BY(md_mu_);
};

// Registers "openstack".
void Register();

}  // namespace unicorv::pkg::cloudprovider::openstack
