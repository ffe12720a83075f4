// A Photon Controller REST API (version 1) on loopback HTTPS for the
// provider's tests: one project's VMs with their network connections,
// persistent disks and their attachments, tasks (each answers "QUEUED" to
// its first poll, so the client's wait is exercised) and, when credentials
// are set, the authentication service's password grant on the same server,
// after which every request must carry the issued bearer token.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "pkg/cloudprovider/fakecloud/server.h"

namespace unicorv::pkg::cloudprovider::photon::fake {

struct Connection {
  std::optional<std::string> ip, mac;  // absent: the member is left out
};

struct Disk {
  std::string name, flavor, kind;
  int64_t capacity_gb = 0;
  std::vector<std::string> vms;
};

class Controller {
 public:
  // `project`: the only project whose VMs and disks exist.
  static base::Result<std::unique_ptr<Controller>> Start(const fakecloud::Pki& pki, std::string project);
  fakecloud::Server& server() { return *server_; }
  std::string Url() const { return server_->Url(); }

  // Turns authentication on: the token is granted for these credentials only.
  void RequireLogin(std::string user, std::string password);
  void AddVM(const std::string& id, const std::string& name, std::vector<Connection> connections = {});
  void AddDisk(const std::string& id, Disk d);
  // VMs per page of the project's VM list.
  void SetPageSize(size_t n);
  // The next task of `operation` ("CREATE_DISK", "ATTACH_DISK", ...) ends in "ERROR".
  void FailTask(const std::string& operation);

  std::map<std::string, Disk> Disks() const;
  // The bodies of the disk-creation requests, as sent.
  std::vector<std::string> CreateBodies() const;
  // Tokens granted so far.
  int Logins() const;

 private:
  struct Vm {
    std::string id, name;
    std::vector<Connection> connections;
  };
  struct Task {
    std::string operation, entity, error;
    std::string properties = "null";  // "resourceProperties" as JSON
    int polls = 0;
  };
  Controller() = default;
  void Serve(base::http::ServerRequest& r, base::http::ResponseWriter& w);
  base::http::Response Route(base::http::ServerRequest& r) REQUIRES(mu_);
  base::http::Response StartTask(std::string operation, std::string entity, std::string error,
                                 std::string properties = "null") REQUIRES(mu_);
  base::http::Response TaskJson(const std::string& id, Task& t) REQUIRES(mu_);
  base::http::Response ChangeAttachment(const std::string& vm, std::string_view body, bool attach) REQUIRES(mu_);

  std::unique_ptr<fakecloud::Server> server_;
  std::string project_;
  mutable base::Mutex mu_;
  std::string user_ GUARDED_BY(mu_), password_ GUARDED_BY(mu_);
  bool auth_ GUARDED_BY(mu_) = false;
  std::vector<std::string> tokens_ GUARDED_BY(mu_);
  std::vector<Vm> vms_ GUARDED_BY(mu_);
  std::map<std::string, Disk> disks_ GUARDED_BY(mu_);
  std::map<std::string, Task> tasks_ GUARDED_BY(mu_);
  std::map<std::string, int> fail_ GUARDED_BY(mu_);
  std::vector<std::string> create_bodies_ GUARDED_BY(mu_);
  size_t page_size_ GUARDED_BY(mu_) = 100;
  int next_id_ GUARDED_BY(mu_) = 0;
};

}  // namespace unicorv::pkg::cloudprovider::photon::fake
