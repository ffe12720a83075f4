// The Photon provider: instances and zones for clusters whose machines are
// VMs of one Photon Controller project, and the disk operations the Photon
// persistent-disk volume plug-in uses. Every operation makes its own API
// client (asking the controller for its status first, and with
// authentication on, a fresh access token), so nothing is cached between
// calls.
//
// Thread safety: calls may overlap; the node name recorded by
// CurrentNodeName is guarded.
#pragma once

#include <chrono>
#include <istream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "machinery/util/net/interface.h"
#include "pkg/cloudprovider/cloud.h"
#include "pkg/cloudprovider/providers/photon/client.h"
#include "pkg/volume/photon_pd/photon_pd.h"

namespace unicorv::pkg::cloudprovider::photon {

inline constexpr char kProviderName[] = "photon";
inline constexpr char kLoginInfoPath[] = "/etc/corvane/pc_login_info";

struct Config {
  std::string CloudTarget;  // [Global] target: the API's base URL
  std::string Project;      // [Global] project
  bool OverrideIP = false;  // [Global] overrideIP: nodes are named by IP address
  std::string VMID;         // [Global] vmID: this machine's VM
  bool AuthEnabled = false; // [Global] authentication
  std::string CAFile;       // [Global] ca-file: PEM trusted for the controller; empty: the system's roots
};

// One section [Global]; names compare without regard to case; an unknown
// section or key, or a bad boolean, is an error. Null: no file.
base::Result<Config> ReadConfig(std::istream* in);

// User name (line 1) and password (line 2) of a login-information file.
struct Login {
  std::string user, password;
};
base::Result<Login> ReadLoginInfo(const std::string& path);

struct Settings {
  std::string login_info_path = kLoginInfoPath;
  // The host's interfaces for the local node's addresses; null: the system's.
  const machinery::util::net::NetworkInterfacer* interfaces = nullptr;
  ClientSettings client;
};

class PCCloud final : public volume::photon_pd::PCCloud, public Instances, public Zones {
 public:
  static base::Result<std::unique_ptr<PCCloud>> New(const Config& c, Settings s = {});

  Clusters* GetClusters() override { return nullptr; }
  void Initialize(controller::ControllerClientBuilder*) override {}
  cloudprovider::Instances* GetInstances() override { return this; }
  cloudprovider::LoadBalancer* GetLoadBalancer() override { return nullptr; }
  std::string ProviderName() override { return kProviderName; }
  cloudprovider::Routes* GetRoutes() override { return nullptr; }
  std::pair<std::vector<std::string>, std::vector<std::string>> ScrubDNS(
      const std::vector<std::string>& nameservers, const std::vector<std::string>& searches) override {
    return {nameservers, searches};
  }
  cloudprovider::Zones* GetZones() override { return this; }
  base::Result<Zone> GetZone() override { return Zone{}; }

  base::Status AddSSHKeyToAllInstances(const std::string& user, const std::string& key_data) override;
  base::Result<NodeName> CurrentNodeName(const std::string& hostname) override;
  base::Result<std::string> ExternalID(const NodeName& node) override;
  base::Result<std::string> InstanceID(const NodeName& node) override;
  base::Result<std::string> InstanceType(const NodeName&) override { return std::string(); }
  base::Result<std::string> InstanceTypeByProviderID(const std::string& provider_id) override;
  base::Result<std::vector<api::NodeAddress>> NodeAddresses(const NodeName& node) override;
  base::Result<std::vector<api::NodeAddress>> NodeAddressesByProviderID(const std::string& provider_id) override;

  base::Status AttachDisk(const std::string& pd_id, const std::string& node) override;
  base::Result<std::string> CreateDisk(const volume::photon_pd::PhotonVolumeOptions& options) override;
  base::Status DeleteDisk(const std::string& pd_id) override;
  base::Status DetachDisk(const std::string& pd_id, const std::string& node) override;
  base::Result<bool> DiskIsAttached(const std::string& pd_id, const std::string& node) override;
  base::Result<std::map<std::string, bool>> DisksAreAttached(const std::vector<std::string>& pd_ids,
                                                             const std::string& node) override;

  // A ready client: the controller answered its status (after a token
  // grant with authentication on).
  base::Result<std::unique_ptr<ApiClient>> GetPhotonClient();
  base::Result<std::string> VMIDByNodename(const std::string& name);
  base::Result<std::string> VMIDByIP(const std::string& ip);
  const std::string& LocalHostname() const { return local_hostname_; }

 private:
  PCCloud(const Config& c, Settings s, std::string hostname);
  // GetPhotonClient, its failure logged as `op`'s.
  base::Result<std::unique_ptr<ApiClient>> ClientFor(std::string_view op);
  base::Result<std::string> GetInstanceID(const std::string& node);
  base::Result<std::string> LocalOrLookup(const NodeName& node, std::string_view op);
  bool IsLocal(const NodeName& node) const;
  base::Result<std::vector<api::NodeAddress>> LocalAddresses();
  base::Status ChangeAttachment(const std::string& pd_id, const std::string& node, bool attach);

  const Config cfg_;
  const Settings s_;
  const std::string local_hostname_;
  std::shared_ptr<base::http::Client> http_;
  mutable base::Mutex mu_;
  std::string local_cvz_hostname_ GUARDED_BY(mu_);
};

// Registers "photon" once.
void Register();

}  // namespace unicorv::pkg::cloudprovider::photon
