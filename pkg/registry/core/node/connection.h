// How the API server reaches a node's agent, and the target of "nodes/proxy".
// The agent is spoken to over HTTPS (unless switched off) with the agent
// client's own credentials, which go to the agent's port only; an address
// from the node's (writable) status that is loopback, link-local or
// unspecified, or a localhost name, is refused.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/registry/core/pod/location.h"

namespace unicorv::pkg::registry::core::node {

namespace rest = ::unicorv::server::registry::rest;

struct CorvletClientConfig {
  int Port = 10250;  // when the node reports none
  bool EnableHttps = true;  // false: plain HTTP
  std::vector<std::string> PreferredAddressTypes = {"Hostname", "InternalIP", "ExternalIP"};
  // Carries the agent client's certificate; null: the default transport.
  std::shared_ptr<machinery::util::net::RoundTripper> Transport;
};

class NodeConnectionInfoGetter final : public pod::ConnectionInfoGetter {
 public:
  NodeConnectionInfoGetter(std::shared_ptr<const rest::Getter> nodes, CorvletClientConfig config)
      : nodes_(std::move(nodes)), config_(std::move(config)) {}
  std::pair<pod::ConnectionInfo, rest::Error> GetConnectionInfo(const rest::Context& ctx,
                                                               const std::string& node) const override;

 private:
  std::shared_ptr<const rest::Getter> nodes_;
  CorvletClientConfig config_;
};

// "[scheme:]name[:port]": no port, or the agent's own, is the agent with its
// scheme and transport; another port is that port at the agent's address
// with the id's scheme (none: http) and `proxy_transport`.
std::pair<rest::Location, rest::Error> ResourceLocation(
    const pod::ConnectionInfoGetter& conn, std::shared_ptr<machinery::util::net::RoundTripper> proxy_transport,
    const rest::Context& ctx, const std::string& id);

}  // namespace unicorv::pkg::registry::core::node
