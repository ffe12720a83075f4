// A fake of the Azure Resource Manager API, its Active Directory token
// endpoint and the instance metadata service (with the machine's managed
// identity, which signs in whoever asks with the "Metadata" header) on a
// loopback HTTPS port:
// records live in memory by resource path with an ETag each; a write whose
// If-Match names another ETag is refused with 412; missing records answer
// 404 in the API's error form; public IP addresses, dynamic private
// frontends, disks and storage accounts get their addresses and states at
// once. A storage account written here gets a key in the storage services'
// fake (storage()), which its "listKeys" action answers; accounts are also
// listed for the whole subscription.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "pkg/cloudprovider/fakecloud/server.h"
#include "pkg/cloudprovider/providers/azure/fake/storage.h"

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

  // Stores a record at a path below the resource group's providers.
  void Put(const std::string& path, const std::string& json);
  // A machine with one network interface "<name>-nic" at `ip`.
  void AddMachine(const std::string& name, const std::string& ip, const std::string& size = "Standard_D2");
  // The record at a path below the resource group's providers
  // ("Microsoft.Network/loadBalancers/c1"); "" when absent.
  std::string Get(const std::string& path) const;
  // The names in one list of a record ("properties.securityRules").
  std::vector<std::string> Names(const std::string& path, const std::string& list) const;
  size_t Writes() const;
  // The storage services' fake (started beside this one).
  FakeStorage& storage() { return *storage_; }
  // A storage account of the resource group ("Succeeded", tagged by
  // nobody) with a key.
  void AddStorageAccount(const std::string& name, const std::string& sku, const std::string& location);
  // The certificate (DER) whose key may sign the client's assertions; the
  // token endpoint checks the signature, the thumbprint, the audience, the
  // client, a token ID and an end after the start.
  void TrustClientCertificate(std::string der);
  // Every User-Agent that came.
  std::set<std::string> UserAgents() const;
  // The resources the managed identity's tokens were asked for.
  std::vector<std::string> IdentityResources() const;
  // Sets "properties.provisioningState" of a record.
  void SetProvisioningState(const std::string& path, const std::string& state);
  // Called with each request's method and path before it is answered, on
  // the server's thread, so that a test may hold a request there; none: no
  // call.
  void OnRequest(std::function<void(std::string_view method, std::string_view path)> hook);

 private:
  FakeAzure() = default;
  void Serve(base::http::ServerRequest& r, base::http::ResponseWriter& w);

  std::unique_ptr<fakecloud::Server> server_;
  std::unique_ptr<FakeStorage> storage_;
  mutable base::Mutex mu_;
  std::map<std::string, std::pair<std::string, int>> store_ GUARDED_BY(mu_);  // lower-case path -> (record, etag)
  int next_ip_ GUARDED_BY(mu_) = 10;
  size_t writes_ GUARDED_BY(mu_) = 0;
  std::string client_cert_ GUARDED_BY(mu_);
  std::set<std::string> user_agents_ GUARDED_BY(mu_);
  std::vector<std::string> identity_resources_ GUARDED_BY(mu_);
  std::function<void(std::string_view, std::string_view)> on_request_ GUARDED_BY(mu_);
};

// A self-signed client certificate of a fresh key (RSA, else EC) in a
// PKCS#12 file sealed with `password`; `der` receives the certificate.
std::string MakePkcs12(bool rsa, const std::string& password, std::string* der);

}  // namespace unicorv::pkg::cloudprovider::azure::fake
