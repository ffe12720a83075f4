// The agent's view of every service in the cluster, for the service
// environment variables of the containers it starts: a reflector keeps it
// in step with the API server. Without an API client it stays empty.
//
// Thread safety: List may be called from any thread.
#pragma once

#include <memory>
#include <stop_token>
#include <vector>

#include "base/status.h"
#include "client/corvane/clientset.h"
#include "client/tools/cache/reflector.h"
#include "client/tools/cache/store.h"
#include "pkg/api/v1/types.h"

namespace unicorv::pkg::corvlet {

namespace v1 = ::unicorv::pkg::api::v1;

class ServiceCache {
 public:
  // Follows the services of every namespace until `stop` or the
  // destructor; a null client follows nothing.
  static base::Result<std::unique_ptr<ServiceCache>> New(const client::corvane::Clientset* client, std::stop_token stop);
  static base::Result<std::unique_ptr<ServiceCache>> NewFromLW(std::shared_ptr<client::tools::cache::ListerWatcher> lw,
                                                               std::stop_token stop);
  ~ServiceCache();

  std::vector<v1::Service> List() const;

 private:
  ServiceCache();
  std::shared_ptr<client::tools::cache::Indexer> store_;
  std::unique_ptr<client::tools::cache::Reflector> reflector_;
};

}  // namespace unicorv::pkg::corvlet
