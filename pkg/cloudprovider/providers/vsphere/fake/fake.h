// A vCenter SOAP endpoint on loopback HTTPS for the provider's tests: the
// service content, session login and logout (a session cookie; Expire()
// ends every session, so that the next call answers NotAuthenticated), the
// search index (inventory paths, BIOS UUIDs) and the property collector for
// a VM's "name", "summary" and "guest.net" and the session manager's
// "currentSession"; VM creation and destruction in a folder, hosts with
// their datastores and resource pools, and the policy service on
// "/pbm/sdk" (profiles by name, the placement check of datastores).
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
#include "pkg/cloudprovider/xml.h"

namespace unicorv::pkg::cloudprovider::vsphere::fake {

struct Nic {
  std::string network;
  std::vector<std::string> addresses;
};

// A virtual device: a SCSI controller ("ParaVirtualSCSIController",
// "VirtualLsiLogicSASController", ...) or a "VirtualDisk" backed by a file.
struct Device {
  std::string type;
  int key = 0, controller_key = 0, unit = -1;  // unit -1: none
  std::string file;                             // disks: the datastore path
  int bus = -1;                                 // controllers: the SCSI bus number
  // Disks added with a policy: the profile and the backing's provisioning.
  std::string profile_id, profile_data;
  bool thin = false, eagerly_scrub = false;
  int64_t capacity_kb = 0;
  // Controllers: as added.
  std::string shared_bus;  // "noSharing", ...
  bool hot_add_remove = false;
};

struct Vm {
  std::string path;  // inventory path, "<datacenter>/vm/<folder>/<name>"
  std::string uuid;  // BIOS UUID, lower case
  std::string power_state = "poweredOn";
  bool template_ = false;
  std::vector<Nic> nics;
  std::vector<Device> devices;
  std::string host = "host-1";  // empty: the VM runs on no host
  std::map<std::string, std::string> extra_config;
  bool no_config = false;  // answers no "config.hardware.device", as a machine vCenter lost
  std::string connection_state = "connected";
};

// A storage policy: every datastore is compatible except the refused ones,
// which carry their faults' messages.
struct Policy {
  std::string id, name;
  std::map<std::string, std::vector<std::string>> refused;
};

class VCenter {
 public:
  static base::Result<std::unique_ptr<VCenter>> Start(const fakecloud::Pki& pki, std::string user,
                                                      std::string password);
  fakecloud::Server& server() { return *server_; }
  // host:port of the endpoint.
  std::string HostPort() const;

  void AddDatacenter(const std::string& path);
  void AddVm(Vm vm);
  // `folder`: the datastore folder or datastore cluster that holds it, "" for none.
  void AddDatastore(const std::string& name, int64_t free_space = 0, std::string type = "VMFS",
                    std::string folder = "");
  void AddHost(const std::string& name, std::vector<std::string> datastores);
  void AddPolicy(Policy p);
  bool HasVm(const std::string& path) const;
  // The extraConfig of the VM at `path` (empty when there is none).
  std::map<std::string, std::string> ExtraConfig(const std::string& path) const;
  // The disk device a reconfiguration created the file `path` with.
  Device CreatedDisk(const std::string& path) const;
  // The config of the last CreateVM_Task.
  std::string LastCreatedConfig() const;
  // A disk file with its UUID as the virtual disk manager reports it.
  void AddFile(const std::string& path, const std::string& uuid);
  std::vector<std::string> Files() const;
  // The devices of the VM at `path`.
  std::vector<Device> Devices(const std::string& path) const;
  // The next reconfiguration task ends in an error.
  void FailReconfigure();
  // The next MakeDirectory call answers a fault (no permission on the datastore).
  void FailMakeDirectory();
  // The disk UUID query after the next `n` answers a fault (a file gone
  // between two looks); -1 takes the fault back.
  void FailDiskUuidAfter(int n);
  // Ends every session.
  void Expire();
  int Logins() const;
  // Method names of the calls so far.
  std::vector<std::string> Calls() const;

 private:
  VCenter() = default;
  std::string Task(const std::string& error, const std::string& result = "") REQUIRES(mu_);
  std::string Reconfigure(Vm& vm, const XmlElement& spec) REQUIRES(mu_);
  std::string Pbm(const std::string& method, const XmlElement& call, const std::string& session, int* status)
      REQUIRES(mu_);
  // One property of one object: its xsi type and value, or why not.
  base::Result<std::pair<std::string, std::string>> Property(const std::string& type, const std::string& id,
                                                             const std::string& path, const std::string& cookie)
      REQUIRES(mu_);
  std::string NewVmId() REQUIRES(mu_);
  std::string Handle(const std::string& method, const XmlElement& call, const std::string& cookie,
                     std::string* set_cookie, int* status) REQUIRES(mu_);

  std::unique_ptr<fakecloud::Server> server_;
  std::string user_, password_;
  mutable base::Mutex mu_;
  std::set<std::string> datacenters_ GUARDED_BY(mu_);
  std::map<std::string, Vm> vms_ GUARDED_BY(mu_);  // by moref value
  std::set<std::string> sessions_ GUARDED_BY(mu_);
  struct Datastore {
    int64_t free_space = 0;
    std::string type;
    std::string folder;
  };
  std::map<std::string, Datastore> datastores_ GUARDED_BY(mu_);
  std::map<std::string, std::vector<std::string>> hosts_ GUARDED_BY(mu_);
  std::vector<Policy> policies_ GUARDED_BY(mu_);
  std::map<std::string, std::string> task_results_ GUARDED_BY(mu_);
  std::string last_config_ GUARDED_BY(mu_);
  std::map<std::string, Device> created_disks_ GUARDED_BY(mu_);
  int next_vm_ GUARDED_BY(mu_) = 0;
  std::map<std::string, std::string> files_ GUARDED_BY(mu_);  // path -> uuid
  std::set<std::string> dirs_ GUARDED_BY(mu_);
  std::map<std::string, std::string> tasks_ GUARDED_BY(mu_);  // id -> error ("" success)
  bool fail_reconfigure_ GUARDED_BY(mu_) = false;
  bool fail_make_directory_ GUARDED_BY(mu_) = false;
  int uuid_answers_left_ GUARDED_BY(mu_) = -1;  // -1: never fail
  int next_key_ GUARDED_BY(mu_) = 2000;
  int logins_ GUARDED_BY(mu_) = 0;
  std::vector<std::string> calls_ GUARDED_BY(mu_);
};

}  // namespace unicorv::pkg::cloudprovider::vsphere::fake
