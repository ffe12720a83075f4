// The agent's own Node object as the API server holds it: a reflector
// follows that one node by name, so changes others make to its labels,
// taints or annotations reach the agent without waiting for its next
// status update. Without an API client it stays empty.
//
// Thread safety: Get may be called from any thread.
#pragma once

#include <memory>
#include <stop_token>
#include <string>

#include "base/status.h"
#include "client/corvane/clientset.h"
#include "client/tools/cache/reflector.h"
#include "client/tools/cache/store.h"
#include "pkg/api/v1/types.h"

namespace unicorv::pkg::corvlet {

namespace v1 = ::unicorv::pkg::api::v1;

class NodeCache {
 public:
  // Follows the node `name` until `stop` or the destructor; a null client
  // follows nothing.
  static base::Result<std::unique_ptr<NodeCache>> New(const client::corvane::Clientset* client,
                                                      const std::string& name, std::stop_token stop);
  static base::Result<std::unique_ptr<NodeCache>> NewFromLW(std::shared_ptr<client::tools::cache::ListerWatcher> lw,
                                                            std::string name, std::stop_token stop);
  ~NodeCache();

  // The node as last seen; null while it is not known.
  std::shared_ptr<const v1::Node> Get() const;

 private:
  explicit NodeCache(std::string name);
  std::string name_;
  std::shared_ptr<client::tools::cache::Indexer> store_;
  std::unique_ptr<client::tools::cache::Reflector> reflector_;
};

}  // namespace unicorv::pkg::corvlet
