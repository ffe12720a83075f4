// An oVirt engine's REST API on loopback HTTPS for the provider's tests:
// GET <prefix>/vms answers the VM list the test set, as XML, to a request
// with the expected Basic credentials; others get the engine's 401 page.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "pkg/cloudprovider/fakecloud/server.h"

namespace unicorv::pkg::cloudprovider::ovirt::fake {

inline constexpr char kPrefix[] = "/ovirt-engine/api";

class Engine {
 public:
  static base::Result<std::unique_ptr<Engine>> Start(const fakecloud::Pki& pki, std::string user, std::string password);
  fakecloud::Server& server() { return *server_; }
  // The API's base URL.
  std::string Url() const { return server_->Url() + kPrefix; }
  void SetVms(std::string xml);
  // The "search" value of every VM-list request answered.
  std::vector<std::string> Searches() const;

 private:
  std::unique_ptr<fakecloud::Server> server_;
  std::string authorization_;
  mutable base::Mutex mu_;
  std::string vms_ GUARDED_BY(mu_) = "<vms/>";
  std::vector<std::string> searches_ GUARDED_BY(mu_);
};

}  // namespace unicorv::pkg::cloudprovider::ovirt::fake
