// The vSphere provider: nodes are VMs of a vCenter datacenter named like
// the nodes (below the configured working folder). This part answers
// instances (addresses, IDs, existence) through one vCenter session that is
// checked before every operation and made again when it has gone.
//
// Thread safety: calls may overlap; the session is replaced under a lock.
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
#include "pkg/cloudprovider/providers/vsphere/soap.h"

namespace unicorv::pkg::cloudprovider::vsphere {

inline constexpr char kProviderName[] = "vsphere";

struct Config {
  // [Global]
  std::string User, Password, VCenterIP, VCenterPort;
  bool InsecureFlag = false;
  std::string Datacenter, Datastore, WorkingDir;
  unsigned RoundTripperCount = 0;
  std::string VMUUID, VMName;
  std::string CAFile;  // ca-file: PEM trusted for vCenter; empty: the system's roots
  // [Network]
  std::string PublicNetwork;
  // [Disk]
  std::string SCSIControllerType;
};

// Sections Global, Network and Disk; names compare without regard to case.
// Null: no file.
base::Result<Config> ReadConfig(std::istream* in);
bool CheckControllerSupported(std::string_view kind);
// "thin", "zeroedthick", "eagerzeroedthick" joined with ", ".
std::string DiskFormatValidOptions();
// The BIOS UUID in a product serial ("VMware-xx xx ... -xx ..."), 8-4-4-4-12.
base::Result<std::string> UUIDFromProductSerial(std::string_view serial);

struct Settings {
  std::string product_serial_file = "/sys/class/dmi/id/product_serial";
  const machinery::util::net::NetworkInterfacer* interfaces = nullptr;  // null: the system's
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(60);
};

class VSphere final : public Interface, public Instances {
 public:
  // Applies the defaults; finds the local VM's name in vCenter when the
  // configuration names none.
  static base::Result<std::unique_ptr<VSphere>> New(Config c, Settings s = {});
  ~VSphere() override;

  const Config& config() const { return cfg_; }
  const std::string& LocalInstanceID() const { return local_instance_id_; }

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
  cloudprovider::Zones* GetZones() override;

  base::Status AddSSHKeyToAllInstances(const std::string&, const std::string&) override {
    return base::Unimplemented("unimplemented");
  }
  base::Result<NodeName> CurrentNodeName(const std::string&) override { return local_instance_id_; }
  base::Result<std::string> ExternalID(const NodeName& node) override;
  base::Result<std::string> InstanceID(const NodeName& node) override;
  base::Result<std::string> InstanceType(const NodeName&) override { return std::string(); }
  base::Result<std::string> InstanceTypeByProviderID(const std::string&) override {
    return base::Unimplemented("unimplemented");
  }
  base::Result<std::vector<api::NodeAddress>> NodeAddresses(const NodeName& node) override;
  base::Result<std::vector<api::NodeAddress>> NodeAddressesByProviderID(const std::string&) override {
    return base::Unimplemented("unimplemented");
  }
  // Whether the node's VM exists and is powered on.
  base::Result<bool> NodeExists(const NodeName& node);

  // A live session: checked, and made again when it has gone.
  base::Status Login();

 private:
  struct Session;
  VSphere(Config c, Settings s, std::shared_ptr<base::http::Client> http);
  base::Result<std::shared_ptr<Session>> NewSession();
  // The node's VM (its inventory path) and one property of it.
  struct VmProperty {
    MoRef vm;
    std::string path;
    const XmlElement* val = nullptr;
    XmlElement answer;
  };
  base::Result<VmProperty> VmAndProperty(const NodeName& node, std::string_view property);
  base::Result<std::string> IdOf(const NodeName& node, std::string_view op, bool instance);
  base::Result<std::vector<api::NodeAddress>> LocalAddresses();

  Config cfg_;
  Settings s_;
  std::shared_ptr<base::http::Client> http_;
  std::string local_instance_id_;
  base::Mutex mu_;
  std::shared_ptr<Session> session_ GUARDED_BY(mu_);
};

void Register();

}  // namespace unicorv::pkg::cloudprovider::vsphere
