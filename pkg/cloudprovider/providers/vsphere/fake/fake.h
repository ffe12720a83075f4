// A vCenter SOAP endpoint on loopback HTTPS for the provider's tests: the
// service content, session login and logout (a session cookie; Expire()
// ends every session, so that the next call answers NotAuthenticated), the
// search index (inventory paths, BIOS UUIDs) and the property collector for
// a VM's "name", "summary" and "guest.net" and the session manager's
// "currentSession".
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
};

struct Vm {
  std::string path;  // inventory path, "<datacenter>/vm/<folder>/<name>"
  std::string uuid;  // BIOS UUID, lower case
  std::string power_state = "poweredOn";
  bool template_ = false;
  std::vector<Nic> nics;
  std::vector<Device> devices;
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
  void AddDatastore(const std::string& name);
  // A disk file with its UUID as the virtual disk manager reports it.
  void AddFile(const std::string& path, const std::string& uuid);
  std::vector<std::string> Files() const;
  // The devices of the VM at `path`.
  std::vector<Device> Devices(const std::string& path) const;
  // The next reconfiguration task ends in an error.
  void FailReconfigure();
  // Ends every session.
  void Expire();
  int Logins() const;
  // Method names of the calls so far.
  std::vector<std::string> Calls() const;

 private:
  VCenter() = default;
  std::string Task(const std::string& error) REQUIRES(mu_);
  std::string Reconfigure(Vm& vm, const XmlElement& spec) REQUIRES(mu_);
  std::string Handle(const std::string& method, const XmlElement& call, const std::string& cookie,
                     std::string* set_cookie, int* status) REQUIRES(mu_);

  std::unique_ptr<fakecloud::Server> server_;
  std::string user_, password_;
  mutable base::Mutex mu_;
  std::set<std::string> datacenters_ GUARDED_BY(mu_);
  std::map<std::string, Vm> vms_ GUARDED_BY(mu_);  // by moref value
  std::set<std::string> sessions_ GUARDED_BY(mu_);
  std::set<std::string> datastores_ GUARDED_BY(mu_);
  std::map<std::string, std::string> files_ GUARDED_BY(mu_);  // path -> uuid
  std::set<std::string> dirs_ GUARDED_BY(mu_);
  std::map<std::string, std::string> tasks_ GUARDED_BY(mu_);  // id -> error ("" success)
  bool fail_reconfigure_ GUARDED_BY(mu_) = false;
  int next_key_ GUARDED_BY(mu_) = 2000;
  int logins_ GUARDED_BY(mu_) = 0;
  std::vector<std::string> calls_ GUARDED_BY(mu_);
};

}  // namespace unicorv::pkg::cloudprovider::vsphere::fake
