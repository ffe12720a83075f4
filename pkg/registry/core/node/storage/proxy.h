// "nodes/proxy": a request forwarded to the node's agent (or another port on
// the node), the rest of the path after "proxy" as the target path.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pkg/registry/core/node/connection.h"
#include "pkg/registry/core/pod/rest/subresources.h"

namespace unicorv::pkg::registry::core::node::storage {

class ProxyREST final : public rest::Connecter {
 public:
  ProxyREST(std::shared_ptr<const pod::ConnectionInfoGetter> conn,
            std::shared_ptr<machinery::util::net::RoundTripper> transport, pod::rest::ProxyHandlerFactory proxy)
      : conn_(std::move(conn)), transport_(std::move(transport)), proxy_(std::move(proxy)) {}
  rest::ObjectPtr New() const override;
  std::pair<base::http::Handler, rest::Error> Connect(const rest::Context& ctx, const std::string& id,
                                                      const rest::ObjectPtr& options,
                                                      std::shared_ptr<rest::Responder> responder) const override;
  std::vector<std::string> ConnectMethods() const override {
    return {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"};
  }
  rest::OptionsSpec NewConnectOptions() const override;

 private:
  std::shared_ptr<const pod::ConnectionInfoGetter> conn_;
  std::shared_ptr<machinery::util::net::RoundTripper> transport_;  // ports other than the agent's
  pod::rest::ProxyHandlerFactory proxy_;
};

}  // namespace unicorv::pkg::registry::core::node::storage
