// The service proxy's change feeds: each sits on a shared informer of
// Services or Endpoints (all namespaces), hands every add, update and
// delete to the registered handlers, and tells them once the first list
// is in.
//
// Thread safety: handlers are registered before the informer starts; the
// changes come on the informer's delivery thread, the synced call on Run's.
#pragma once

#include <memory>
#include <stop_token>
#include <vector>

#include "base/clock/clock.h"
#include "client/tools/cache/shared_informer.h"
#include "pkg/proxy/types.h"

namespace unicorv::pkg::proxy::config {

class ServiceConfig {
 public:
  ServiceConfig(std::shared_ptr<::unicorv::client::tools::cache::SharedIndexInformer> informer, base::clock::Duration resync);
  void RegisterEventHandler(ServiceHandler* h) { handlers_.push_back(h); }
  // Waits for the first list, tells every handler, then waits for `stop`.
  void Run(std::stop_token stop);

 private:
  std::shared_ptr<::unicorv::client::tools::cache::SharedIndexInformer> informer_;
  std::vector<ServiceHandler*> handlers_;
};

class EndpointsConfig {
 public:
  EndpointsConfig(std::shared_ptr<::unicorv::client::tools::cache::SharedIndexInformer> informer, base::clock::Duration resync);
  void RegisterEventHandler(EndpointsHandler* h) { handlers_.push_back(h); }
  void Run(std::stop_token stop);

 private:
  std::shared_ptr<::unicorv::client::tools::cache::SharedIndexInformer> informer_;
  std::vector<EndpointsHandler*> handlers_;
};

}  // namespace unicorv::pkg::proxy::config
