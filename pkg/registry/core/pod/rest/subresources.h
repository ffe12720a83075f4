// The connecting pod subresources: "exec", "attach", "portforward" (to the
// node agent, upgrade required) and "proxy" (to the pod's address). Each
// decides its target; the proxying itself is done by the handler the
// ProxyHandlerFactory makes, the seam where the node agent streaming plugs in.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/registry/core/pod/location.h"
#include "server/registry/rest/rest.h"

namespace unicorv::pkg::registry::core::pod::rest {

namespace registryrest = ::unicorv::server::registry::rest;

struct ProxyFlags {
  bool wrap_transport = false;
  bool upgrade_required = false;
  bool intercept_redirects = false;
};

// Makes the handler that proxies one request to `location`.
using ProxyHandlerFactory = std::function<base::http::Handler(
    const registryrest::Location& location, ProxyFlags flags, std::shared_ptr<registryrest::Responder> responder)>;

// Until a proxy is plugged in: every request is answered 503 through the
// responder.
ProxyHandlerFactory UnavailableProxy();

enum class StreamKind { kExec, kAttach, kPortForward };

class StreamREST final : public registryrest::Connecter {
 public:
  StreamREST(StreamKind kind, std::shared_ptr<const registryrest::Getter> pods,
             std::shared_ptr<const ConnectionInfoGetter> conn, ProxyHandlerFactory proxy)
      : kind_(kind), pods_(std::move(pods)), conn_(std::move(conn)), proxy_(std::move(proxy)) {}
  registryrest::ObjectPtr New() const override;
  std::pair<base::http::Handler, registryrest::Error> Connect(
      const registryrest::Context& ctx, const std::string& id, const registryrest::ObjectPtr& options,
      std::shared_ptr<registryrest::Responder> responder) const override;
  std::vector<std::string> ConnectMethods() const override { return {"GET", "POST"}; }
  registryrest::OptionsSpec NewConnectOptions() const override;

 private:
  StreamKind kind_;
  std::shared_ptr<const registryrest::Getter> pods_;
  std::shared_ptr<const ConnectionInfoGetter> conn_;
  ProxyHandlerFactory proxy_;
};

class ProxyREST final : public registryrest::Connecter {
 public:
  ProxyREST(std::shared_ptr<const registryrest::Getter> pods,
            std::shared_ptr<machinery::util::net::RoundTripper> transport, ProxyHandlerFactory proxy)
      : pods_(std::move(pods)), transport_(std::move(transport)), proxy_(std::move(proxy)) {}
  registryrest::ObjectPtr New() const override;
  std::pair<base::http::Handler, registryrest::Error> Connect(
      const registryrest::Context& ctx, const std::string& id, const registryrest::ObjectPtr& options,
      std::shared_ptr<registryrest::Responder> responder) const override;
  std::vector<std::string> ConnectMethods() const override {
    return {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS"};
  }
  registryrest::OptionsSpec NewConnectOptions() const override;

 private:
  std::shared_ptr<const registryrest::Getter> pods_;
  std::shared_ptr<machinery::util::net::RoundTripper> transport_;
  ProxyHandlerFactory proxy_;
};

}  // namespace unicorv::pkg::registry::core::pod::rest
