// The vSphere provider: nodes are VMs of a vCenter datacenter named like
// the nodes (below the configured working folder). This part answers
// instances (addresses, IDs, existence) through one vCenter session that is
// checked before every operation and made again when it has gone.
//
// Thread safety: calls may overlap; the session is replaced under a lock.
#pragma once

#include <chrono>
#include <map>
#include <istream>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "base/mutex.h"
#include "machinery/util/net/interface.h"
#include "pkg/cloudprovider/cloud.h"
#include "pkg/cloudprovider/providers/vsphere/placement.h"
#include "pkg/cloudprovider/providers/vsphere/soap.h"
#include "pkg/volume/vsphere_volume/vsphere_volume.h"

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
// The accepted disk formats in name order, joined with ", ":
// "eagerzeroedthick, thin, zeroedthick".
std::string DiskFormatValidOptions();
// The BIOS UUID in a product serial ("VMware-xx xx ... -xx ..."), 8-4-4-4-12.
base::Result<std::string> UUIDFromProductSerial(std::string_view serial);

struct Settings {
  std::string product_serial_file = "/sys/class/dmi/id/product_serial";
  const machinery::util::net::NetworkInterfacer* interfaces = nullptr;  // null: the system's
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(60);
  base::clock::Clock* clock = nullptr;  // task polls, metrics, dummy-VM clean-up; null: the real clock
  base::clock::Duration task_poll = std::chrono::seconds(1);
  base::clock::Duration task_timeout = std::chrono::minutes(30);
};

// The disk lookups' failures, made once; callers tell them apart with
// base::Is, never by their text.
inline constexpr base::ErrorKind kDiskUUIDMissing{base::Code::kNotFound, "No disk UUID found"};
inline constexpr base::ErrorKind kDiskIDMissing{base::Code::kNotFound, "No vSphere disk ID found"};
inline constexpr base::ErrorKind kNoDevices{base::Code::kNotFound, "No devices found"};
inline const base::Status& ErrDiskUUIDMissing() { return base::Sentinel<kDiskUUIDMissing>(); }
inline const base::Status& ErrDiskIDMissing() { return base::Sentinel<kDiskIDMissing>(); }
inline const base::Status& ErrNoDevices() { return base::Sentinel<kNoDevices>(); }

// SCSI controller kinds and unit numbers of a VM's devices.
struct Device {
  std::string type;  // the device's class ("VirtualDisk", "ParaVirtualSCSIController", ...)
  int key = 0, controller_key = 0, unit = -1;  // unit -1: none
  int bus = -1;                                 // controllers: the SCSI bus number
  std::vector<int> devices;                     // controllers: their devices' keys
  std::string backing_type, file, uuid;         // disks
};
// "pvscsi", "lsilogic-sas", "lsilogic", "buslogic", "scsi", "disk", ...
std::string DeviceKind(const std::string& type);
std::vector<const Device*> SCSIControllers(const std::vector<Device>& devices);
std::vector<const Device*> SCSIControllersOfType(const std::vector<Device>& devices, std::string_view kind);
// The first controller with fewer than 15 devices, or null.
const Device* AvailableSCSIController(const std::vector<const Device*>& controllers);
// The lowest free unit of 0..15 on the controller, never 7.
base::Result<int> NextUnitNumber(const std::vector<Device>& devices, const Device& controller);
// "[cluster/ds] path" -> "[ds] path".
std::string RemoveClusterFromVDiskPath(const std::string& path);
// Spaces and dashes removed, lower case.
std::string FormatVirtualDiskUUID(std::string uuid);

class VSphere final : public volume::vsphere_volume::VSphere, public Instances {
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

  // The volume plug-in's disks (disks.cc); a disk with a storage policy or
  // VSAN capabilities is made on a temporary VM (dummy_vm.cc).
  base::Result<std::pair<std::string, std::string>> AttachDisk(const std::string& vmdk, const std::string& policy_id,
                                                               const std::string& node) override;
  base::Result<std::string> CreateVolume(volume::vsphere_volume::VSphereVolumeOptions* options) override;
  base::Status DeleteVolume(const std::string& vmdk) override;
  base::Status DetachDisk(const std::string& vmdk, const std::string& node) override;
  base::Result<bool> DiskIsAttached(const std::string& vmdk, const std::string& node) override;
  base::Result<std::map<std::string, bool>> DisksAreAttached(const std::vector<std::string>& vmdks,
                                                             const std::string& node) override;

 private:
  struct Session;
  VSphere(Config c, Settings s, std::shared_ptr<base::http::Client> http);
  base::Result<std::shared_ptr<Session>> NewSession();
  // The name of the VM whose BIOS UUID is the configured one, asked of the
  // search index within the datacenter.
  base::Result<std::string> VMNameByUUID(Session& s);
  // The datacenter and the node's VM at the working folder's path.
  struct VmRef {
    MoRef datacenter, vm;
  };
  base::Result<VmRef> VirtualMachineByName(Session& s, const std::string& node);
  // "https://" + server:port + `path`; a server or port that would make
  // another host, port or path is refused.
  base::Result<std::string> Endpoint(std::string_view path) const;
  // The node's VM (its inventory path) and one property of it.
  struct VmProperty {
    MoRef vm;
    std::string path;
    const XmlElement* val = nullptr;
    XmlElement answer;
  };
  base::Result<VmProperty> VmAndProperty(const NodeName& node, std::string_view property);
  // The inventory path of the VM `name` in the working folder: below the
  // datacenter's VM folder, or from the root when the folder is given as an
  // absolute path ("/dc/vm/cluster/").
  std::string VmPath(const std::string& name) const;
  base::Result<std::string> IdOf(const NodeName& node, std::string_view op, bool instance);
  base::Result<std::vector<api::NodeAddress>> LocalAddresses();
  std::shared_ptr<Session> Current();
  struct VmDevices {
    MoRef vm, datacenter;
    std::vector<Device> devices;
  };
  base::Result<VmDevices> Devices(Session& s, const std::string& vm_name);
  base::Result<std::vector<Device>> ReadDevices(Session& s, const MoRef& vm);
  base::Status Reconfigure(Session& s, const MoRef& vm, const std::string& device_change);
  // Starts a task: its reference, or why it did not start.
  base::Result<MoRef> StartTask(Session& s, std::string_view method, const MoRef& self, const std::string& params);
  // `result`, when given, gets the finished task's result reference.
  base::Status WaitTask(Session& s, const MoRef& task, MoRef* result = nullptr);
  base::Result<std::string> DiskUUIDByPath(Session& s, std::string path, const MoRef& dc);
  // The first disk of the file's UUID, or null; errors: the file unknown.
  base::Result<const Device*> DiskOf(Session& s, const std::string& path, const std::vector<Device>& devices,
                                     const MoRef& dc, bool detaching = false);
  // DiskIsAttached (`one`) and DisksAreAttached.
  base::Result<std::map<std::string, bool>> Attached(const std::vector<std::string>& vmdks, const std::string& node,
                                                     bool one);
  base::Result<Device> CreateController(Session& s, const MoRef& vm);
  // The disk an attach has just added (the VM's last disk): its device name
  // and UUID.
  base::Result<std::pair<std::string, std::string>> VmDiskInfo(Session& s, const MoRef& vm);
  // Whether the datastore's summary gives its type as "vsan".
  base::Result<bool> DatastoreIsVsan(Session& s, const MoRef& ds);
  void CleanUpController(Session& s, const Device& controller, const std::vector<Device>& devices, const MoRef& vm);
  base::Result<std::pair<std::string, std::string>> AttachDiskStep(const std::string& vmdk,
                                                                   const std::string& policy_id,
                                                                   const std::string& node);
  base::Status DetachDiskStep(const std::string& vmdk, const std::string& node);
  base::Result<std::string> CreateVolumeStep(volume::vsphere_volume::VSphereVolumeOptions* options);
  base::Status DeleteVolumeStep(const std::string& vmdk);
  base::Status MakeDirectory(Session& s, const MoRef& dc, const std::string& path);
  base::clock::Clock& clock() const;
  // The outcome of a call or operation that began at `start`.
  void Record(std::string_view name, base::clock::SteadyTime start, const base::Status& err) const;

  // The policy service (placement.cc).
  struct Spbm;
  base::Result<std::unique_ptr<Spbm>> NewSpbm(Session& s);
  base::Result<std::string> PolicyID(Spbm& p, const std::string& name);
  base::Result<std::vector<PlacementResult>> PlacementCompatibility(Session& s, Spbm& p, const std::string& policy_id);
  // The datastore of that name among the refused ones, if it is.
  std::optional<MoRef> UserDatastoreNonCompatible(Session& s, const std::vector<PlacementResult>& results,
                                                  const std::string& name);
  base::Result<std::vector<DatastoreInfo>> CompatibleDatastores(Session& s, const std::vector<PlacementResult>& results);
  // Empty on any failure.
  std::vector<DatastoreInfo> NonCompatibleDatastores(Session& s, const std::vector<PlacementResult>& results);
  base::Result<std::vector<DatastoreInfo>> DatastoreInfos(Session& s, const std::vector<MoRef>& refs);
  base::Result<std::vector<MoRef>> SharedDatastores(Session& s);
  base::Result<MoRef> WorkingFolder(Session& s);
  // A datastore by its path below the datacenter's datastore folder
  // ("name", or "folder/name" inside a folder or datastore cluster); a bare
  // name not found there is looked for among all the datacenter's
  // datastores, as one in a folder or cluster is named in disk paths.
  base::Result<MoRef> FindDatastore(Session& s, const MoRef& dc, const std::string& name);
  base::Result<std::vector<MoRef>> VmsInsideFolder(Session& s, const MoRef& folder);
  base::Result<std::vector<std::string>> AccessibleDatastores(Session& s, const std::string& vm_name);

  // Disks made on a temporary VM (dummy_vm.cc).
  base::Result<MoRef> CreateDummyVM(Session& s, const std::string& datastore, const std::string& name);
  base::Result<MoRef> CurrentNodeResourcePool(Session& s);
  base::Result<std::string> CreateVirtualDiskWithPolicy(Session& s, const MoRef& dc, const std::string& datastore,
                                                        const MoRef& ds, const MoRef& vm,
                                                        const volume::vsphere_volume::VSphereVolumeOptions& o);
  base::Status DeleteVM(Session& s, const MoRef& vm);
  // Starts the clean-up loop once per record.
  void StartDummyVmCleanUp();
  void CleanUpDummyVMs(std::stop_token stop);
  // One pass: destroys the VMs of the working folder that have the prefix
  // and the provider's tag, made at least one period ago.
  void CleanUpDummyVMsOnce();

  Config cfg_;
  Settings s_;
  std::shared_ptr<base::http::Client> http_;
  std::string local_instance_id_;
  base::Mutex mu_;
  std::shared_ptr<Session> session_ GUARDED_BY(mu_);
  // Creations share it while they use a dummy VM; a clean-up pass holds it
  // alone, so it never destroys a VM a creation is using.
  base::SharedMutex dummy_vm_mu_;
  base::Mutex cleanup_mu_;
  std::jthread cleanup_ GUARDED_BY(cleanup_mu_);
};

void Register();

}  // namespace unicorv::pkg::cloudprovider::vsphere
