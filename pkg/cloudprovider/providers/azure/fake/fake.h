// A fake of the Azure Resource Manager API, its Active Directory token
// endpoint and the instance metadata service on a loopback HTTPS port:
// records live in memory by resource path with an ETag each; a write whose
// If-Match names another ETag is refused with 412; missing records answer
// 404 in the API's error form; public IP addresses, dynamic private
// frontends and disks get their addresses and states at once.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "pkg/cloudprovider/fakecloud/server.h"

namespace unicorv::pkg::cloudprovider::azure::fake {

inline constexpr char kSubscription[] = "sub-1";
inline constexpr char kGroup[] = "rg";
inline constexpr char kClientID[] = "client-1";
inline constexpr char kClientSecret[] = "fake-client-secret";

class FakeAzure {
 public:
  // A security group "nsg", a virtual network "vnet" with subnet "subnet".
  static base::Result<std::unique_ptr<FakeAzure>> Start(const fakecloud::Pki& pki);
  std::string Url() const { return server_->Url(); }
  fakecloud::Server& server() { return *server_; }

  // A machine with one network interface "<name>-nic" at `ip`.
  void AddMachine(const std::string& name, const std::string& ip, const std::string& size = "Standard_D2");
  // The record at a path below the resource group's providers
  // ("Microsoft.Network/loadBalancers/c1"); "" when absent.
  std::string Get(const std::string& path) const;
  // The names in one list of a record ("properties.securityRules").
  std::vector<std::string> Names(const std::string& path, const std::string& list) const;
  size_t Writes() const;

 private:
  FakeAzure() = default;
  void Serve(base::http::ServerRequest& r, base::http::ResponseWriter& w);
  void Put(const std::string& path, const std::string& json);

  std::unique_ptr<fakecloud::Server> server_;
  mutable base::Mutex mu_;
  std::map<std::string, std::pair<std::string, int>> store_ GUARDED_BY(mu_);  // lower-case path -> (record, etag)
  int next_ip_ GUARDED_BY(mu_) = 10;
  size_t writes_ GUARDED_BY(mu_) = 0;
};

}  // namespace unicorv::pkg::cloudprovider::azure::fake
