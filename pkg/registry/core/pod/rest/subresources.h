// The connecting pod subresources: "exec", "attach", "portforward" (to the
// node agent, upgrade required) and "proxy" (to the pod's address), and
// "log", a GET streamed from the node agent. Each decides its target; the
// proxying itself is done by the handler the ProxyHandlerFactory makes.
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
  std::string user;  // whose streams a joined session counts against
  std::string relayed_for;  // whom a node agent is told the request is for; empty: no one
};

// Whom the node agent is told a relayed request is for, so that a few users
// cannot fill what it holds for the API server's relays: the user, or no
// one for administrators and the cluster's own components, who may use what
// the users leave of it.
std::string RelayedFor(const registryrest::Context& ctx);

// Makes the handler that proxies one request to `location`.
using ProxyHandlerFactory = std::function<base::http::Handler(
    const registryrest::Location& location, ProxyFlags flags, std::shared_ptr<registryrest::Responder> responder)>;

// The upgrade-aware proxy over the client the location's transport carries
// (the default client when it carries none). Each direction of a joined
// connection is limited to the process's per-connection bandwidth; a
// joined SPDY session holds at most 256 streams at once (128 forwarded
// connections, as the node agent allows one session), and one user at most
// 512 over all sessions of the handlers this factory makes (a quarter of
// the forwarded connections the node agent holds in total).
ProxyHandlerFactory UpgradeAwareProxy();

// "pods/log": the container's log from the node agent, streamed as text;
// an empty answer while the pod has no node.
class LogREST final : public registryrest::StreamingGetter, public registryrest::StorageMetadata {
 public:
  LogREST(std::shared_ptr<const registryrest::Getter> pods, std::shared_ptr<const ConnectionInfoGetter> conn)
      : pods_(std::move(pods)), conn_(std::move(conn)) {}
  registryrest::ObjectPtr New() const override;
  // The log is only ever streamed.
  registryrest::ObjectResult Get(const registryrest::Context& ctx, const std::string& name,
                                 const registryrest::ObjectPtr& options) const override;
  registryrest::OptionsSpec NewGetOptions() const override;
  std::pair<std::shared_ptr<registryrest::ResourceStreamer>, registryrest::Error> GetStream(
      const registryrest::Context& ctx, const std::string& name, const registryrest::ObjectPtr& options) const override;
  // The answer is plain text, whatever the verb.
  std::vector<std::string> ProducesMIMETypes(const std::string& verb) const override;
  registryrest::ObjectPtr ProducesObject(const std::string& verb) const override;

 private:
  std::shared_ptr<const registryrest::Getter> pods_;
  std::shared_ptr<const ConnectionInfoGetter> conn_;
};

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
