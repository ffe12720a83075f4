// Where the pod subresources send a request: the pod's own address for
// "proxy", and the node agent of its node for "log", "exec", "attach" and
// "portforward". Streaming through the node agent is done by the REST
// layer's proxy; this file only decides the target.
#pragma once

#include <memory>
#include <string>

#include "pkg/api/types.h"
#include "server/registry/rest/rest.h"

namespace unicorv::pkg::registry::core::pod {

namespace registryrest = ::unicorv::server::registry::rest;
namespace api = ::unicorv::pkg::api;

// How to reach the node agent of one node.
struct ConnectionInfo {
  std::string Scheme;
  std::string Hostname;
  std::string Port;
  std::shared_ptr<machinery::util::net::RoundTripper> Transport;
};

class ConnectionInfoGetter {
 public:
  virtual ~ConnectionInfoGetter() = default;
  virtual std::pair<ConnectionInfo, registryrest::Error> GetConnectionInfo(const registryrest::Context& ctx,
                                                                  const std::string& node) const = 0;
};

// "[scheme:]name[:port]" to the pod's IP: the given port, or the first
// declared container port. A pod address that is loopback or link-local is
// refused.
std::pair<registryrest::Location, registryrest::Error> ResourceLocation(const registryrest::Getter& pods,
                                                        std::shared_ptr<machinery::util::net::RoundTripper> transport,
                                                        const registryrest::Context& ctx, const std::string& id);

// The container a log, exec or attach request means: the named one (also an
// init container), or the pod's only container.
std::pair<std::string, registryrest::Error> ContainerFor(const api::Pod& pod, const std::string& requested,
                                                 const std::string& pod_name);

// The node agent's URL for a log request; no URL (and no error) while the pod
// has no node.
std::pair<std::optional<registryrest::Location>, registryrest::Error> LogLocation(const registryrest::Getter& pods,
                                                                  const ConnectionInfoGetter& conn,
                                                                  const registryrest::Context& ctx, const std::string& name,
                                                                  const api::PodLogOptions& opts);
std::pair<registryrest::Location, registryrest::Error> ExecLocation(const registryrest::Getter& pods, const ConnectionInfoGetter& conn,
                                                    const registryrest::Context& ctx, const std::string& name,
                                                    const api::PodExecOptions& opts);
std::pair<registryrest::Location, registryrest::Error> AttachLocation(const registryrest::Getter& pods, const ConnectionInfoGetter& conn,
                                                      const registryrest::Context& ctx, const std::string& name,
                                                      const api::PodAttachOptions& opts);
std::pair<registryrest::Location, registryrest::Error> PortForwardLocation(const registryrest::Getter& pods, const ConnectionInfoGetter& conn,
                                                           const registryrest::Context& ctx, const std::string& name,
                                                           const api::PodPortForwardOptions& opts);

}  // namespace unicorv::pkg::registry::core::pod
