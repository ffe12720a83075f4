// The Rackspace provider: OpenStack-style Nova servers reached with a
// Rackspace identity v2.0 token (password or API key), instances and a
// region-only zone. The local server's ID comes from the mounted config
// drive, and answers only for the local node.
//
// Thread safety: read-only after New; may be used from any thread.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/cloudprovider/cloud.h"
#include "pkg/cloudprovider/providers/openstack/openstack.h"

namespace unicorv::pkg::cloudprovider::openstack {
class Client;
}

namespace unicorv::pkg::cloudprovider::rackspace {

inline constexpr char kProviderName[] = "rackspace";
inline constexpr char kDefaultAuthUrl[] = "https://identity.api.rackspacecloud.com/v2.0";

struct GlobalOpts {
  std::string AuthUrl, Username, UserId, Password, ApiKey, TenantId, TenantName, DomainId, DomainName, Region, CAFile;
};
struct LoadBalancerOpts {
  std::string SubnetId;
  bool CreateMonitor = false;
  std::chrono::nanoseconds MonitorDelay{0}, MonitorTimeout{0};
  uint64_t MonitorMaxRetries = 0;
};
struct Config {
  GlobalOpts Global;
  LoadBalancerOpts LoadBalancer;
};
base::Result<Config> ReadConfig(std::string_view text);

struct Settings {
  std::string metadata_file = "/media/configdrive/openstack/latest/meta_data.json";
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(60);
};

// A server's address the Rackspace way: the first of "private", then
// "public", then the access addresses.
base::Result<std::string> AddressOfServer(const openstack::Server& s);
bool ServerHasAddress(const openstack::Server& s, const std::string& addr);

// A block-storage v1 volume as read here, with every attachment.
struct RackspaceVolume {
  struct Attachment {
    std::optional<std::string> server_id;  // absent when missing or not a string
    std::string device;
  };
  std::string id, name, status;
  std::vector<Attachment> attachments;
};

class Rackspace final : public Interface, public Instances, public Zones {
 public:
  static base::Result<std::unique_ptr<Rackspace>> New(const Config& config, Settings settings = {});
  ~Rackspace() override;

  Clusters* GetClusters() override { return nullptr; }
  void Initialize(controller::ControllerClientBuilder*) override {}
  Instances* GetInstances() override;
  LoadBalancer* GetLoadBalancer() override { return nullptr; }
  std::string ProviderName() override { return kProviderName; }
  Routes* GetRoutes() override { return nullptr; }
  std::pair<std::vector<std::string>, std::vector<std::string>> ScrubDNS(
      const std::vector<std::string>& nameservers, const std::vector<std::string>& searches) override {
    return {nameservers, searches};
  }
  Zones* GetZones() override;
  base::Result<Zone> GetZone() override;

  base::Status AddSSHKeyToAllInstances(const std::string&, const std::string&) override {
    return base::Unimplemented("unimplemented");
  }
  base::Result<NodeName> CurrentNodeName(const std::string& hostname) override { return hostname; }
  base::Result<std::string> ExternalID(const NodeName& node) override { return ProbeInstanceID(node); }
  base::Result<std::string> InstanceID(const NodeName& node) override { return ProbeInstanceID(node); }
  base::Result<std::string> InstanceType(const NodeName&) override { return std::string(); }
  base::Result<std::string> InstanceTypeByProviderID(const std::string&) override {
    return base::Unimplemented("unimplemented");
  }
  base::Result<std::vector<api::NodeAddress>> NodeAddresses(const NodeName& node) override;
  base::Result<std::vector<api::NodeAddress>> NodeAddressesByProviderID(const std::string&) override {
    return base::Unimplemented("unimplemented");
  }

  // This machine's server ID from the config drive, read each time.
  base::Result<std::string> LocalInstanceID();

  // What the Cinder volume plug-in asks (volumes.cc). Volumes are neither
  // created nor deleted by this provider: both answer "unimplemented"
  // without a request.
  base::Result<std::pair<std::string, std::string>> CreateVolume(const std::string& name, int size_gb,
                                                                 const std::string& type, const std::string& zone,
                                                                 const std::map<std::string, std::string>* tags);
  base::Status DeleteVolume(const std::string& volume);
  base::Result<std::string> AttachDisk(const std::string& instance, const std::string& volume);
  base::Status DetachDisk(const std::string& instance, const std::string& volume);
  base::Result<bool> DiskIsAttached(const std::string& instance, const std::string& volume);
  // Every volume's check is made; a failed one makes the whole answer an
  // error naming each failure.
  base::Result<std::map<std::string, bool>> DisksAreAttached(const std::string& instance,
                                                             const std::vector<std::string>& volumes);
  base::Result<std::string> GetAttachmentDiskPath(const std::string& instance, const std::string& volume);
  // The device of the volume's only attachment, "" otherwise.
  std::string GetDevicePath(const std::string& volume);
  bool ShouldTrustDevicePath() const { return true; }
  // (pending, status); "deleted" counts as pending.
  base::Result<std::pair<bool, std::string>> OperationPending(const std::string& volume);
  base::Result<RackspaceVolume> GetVolume(const std::string& volume);

 private:
  Rackspace() = default;
  // The config drive's (uuid, name); fails when the file cannot be read.
  base::Result<std::pair<std::string, std::string>> ReadMetadata();
  base::Result<std::string> ProbeInstanceID(const NodeName& node);
  // The local server's address for the drive's own node, else the address
  // of the server of that name.
  base::Result<std::string> ProbeNodeAddress(const NodeName& node);
  // The one server that has `addr` (ServerHasAddress), of all servers.
  base::Result<openstack::Server> ServerByAddress(const std::string& addr);
  // The one ACTIVE server of that exact name; a name that is an IP address
  // is looked up by address.
  base::Result<openstack::Server> ServerByName(const std::string& name);
  base::Result<std::string> AddressByName(const std::string& name);

  Config cfg_;
  Settings settings_;
  // The compute endpoint, or why the catalogue has none; an operation that
  // needs it answers with that reason.
  base::Result<std::string> Compute() const { return compute_; }

  std::unique_ptr<openstack::Client> client_;
  base::Result<std::string> compute_ = std::string();
};

void Register();

}  // namespace unicorv::pkg::cloudprovider::rackspace
