// The node storage and its "status" copy.
#pragma once

#include <memory>

#include "pkg/registry/core/corestore/store.h"
#include "pkg/registry/core/node/connection.h"
#include "pkg/registry/core/node/storage/proxy.h"

namespace unicorv::pkg::registry::core::node::storage {

namespace corestore = ::unicorv::pkg::registry::core::corestore;
namespace rest = ::unicorv::server::registry::rest;
using StatusREST = corestore::StatusREST;

// The main node storage: short name "no"; resolves "nodes/proxy" targets.
class REST final : public corestore::REST, public rest::Redirector {
 public:
  REST() : corestore::REST({"no"}) {}
  std::pair<rest::Location, rest::Error> ResourceLocation(const rest::Context& ctx,
                                                          const std::string& id) const override {
    return node::ResourceLocation(*connection, proxy_transport, ctx, id);
  }
  std::shared_ptr<const pod::ConnectionInfoGetter> connection;
  // Reaches the node's ports other than the agent's.
  std::shared_ptr<machinery::util::net::RoundTripper> proxy_transport;
};

struct NodeStorage {
  std::shared_ptr<REST> Node;
  std::shared_ptr<StatusREST> Status;
  std::shared_ptr<ProxyREST> Proxy;
  // How the pod subresources reach node agents.
  std::shared_ptr<const pod::ConnectionInfoGetter> CorvletConnectionInfo;
};

// A completion error is returned.
base::Result<NodeStorage> NewStorage(std::shared_ptr<const corestore::generic::RESTOptionsGetter> getter,
                                     CorvletClientConfig corvlet = {},
                                     pod::rest::ProxyHandlerFactory proxy = {},
                                     std::shared_ptr<machinery::util::net::RoundTripper> proxy_transport = nullptr);

}  // namespace unicorv::pkg::registry::core::node::storage
