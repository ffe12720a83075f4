// A CloudStack API on loopback HTTPS for the provider's tests: it checks
// each request's API key and signature, keeps virtual machines, networks,
// public addresses and load balancer rules, and runs the commands that
// start jobs as jobs answered through queryAsyncJobResult (pending for the
// first poll, so the client's wait is exercised).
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

namespace unicorv::pkg::cloudprovider::cloudstack::fake {

inline constexpr char kApiKey[] = "test-api-key";
inline constexpr char kSecretKey[] = "test-secret-key";

class CloudStack {
 public:
  static base::Result<std::unique_ptr<CloudStack>> Start(const fakecloud::Pki& pki);
  fakecloud::Server& server() { return *server_; }
  std::string Url() const { return server_->Url() + "/client/api"; }

  // A machine with one interface on `network` ("" none).
  void AddVM(const std::string& id, const std::string& name, const std::string& network);
  void AddNetwork(const std::string& id, const std::string& vpc = "");
  // A public address that exists but is not allocated to a load balancer.
  void AddPublicIP(const std::string& id, const std::string& address);
  void AddProject(const std::string& id, const std::string& name);
  // The next started job of `command` fails.
  void FailJob(const std::string& command);

  // "name public:port->private algorithm protocol [vm,...]", by rule name.
  std::vector<std::string> Rules() const;
  // Allocated public addresses.
  std::set<std::string> Allocated() const;
  // "command" of every signed request, and the requests whose signature failed.
  std::vector<std::string> Commands() const;
  int BadSignatures() const;

 private:
  struct Rule {
    std::string id, name, algorithm, publicip, publicipid, privateport, publicport, networkid, protocol;
    std::vector<std::string> vms;
  };
  struct Vm {
    std::string id, name, network;
  };
  struct Job {
    int polls = 0;
    int status = 1;
    std::string result;
  };
  base::http::Response Handle(const base::http::ServerRequest& r);
  std::string Job_(const std::string& command, int status, std::string result) REQUIRES(mu_);

  std::unique_ptr<fakecloud::Server> server_;
  mutable base::Mutex mu_;
  int next_ GUARDED_BY(mu_) = 1;
  std::vector<Vm> vms_ GUARDED_BY(mu_);
  std::map<std::string, std::string> networks_ GUARDED_BY(mu_);  // id -> vpc
  std::map<std::string, std::string> ips_ GUARDED_BY(mu_);       // id -> address
  std::set<std::string> allocated_ GUARDED_BY(mu_);               // ids
  std::map<std::string, std::string> projects_ GUARDED_BY(mu_);  // id -> name
  std::map<std::string, Rule> rules_ GUARDED_BY(mu_);             // by id
  std::map<std::string, Job> jobs_ GUARDED_BY(mu_);
  std::set<std::string> fail_ GUARDED_BY(mu_);
  std::vector<std::string> commands_ GUARDED_BY(mu_);
  int bad_signatures_ GUARDED_BY(mu_) = 0;
  bool last_ok_ GUARDED_BY(mu_) = true;  // whether the job just started succeeds
};

}  // namespace unicorv::pkg::cloudprovider::cloudstack::fake
