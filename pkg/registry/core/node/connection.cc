/*
 * Works out where, and with which transport, to reach a node. GetConnectionInfo loads the node,
 * picks and checks an address, and adds port, scheme and the agent's transport. ResourceLocation
 * splits a proxy id, asks a getter for that information, and then decides whether the id means the
 * agent or another port. Both targets use the host the getter returned, and an error from the
 * getter is passed on unchanged.
 */
#include "pkg/registry/core/node/connection.h"

#include <fmt/format.h>

#include "machinery/api/errors/errors.h"
#include "machinery/util/net/http.h"
#include "machinery/util/net/ip.h"
#include "pkg/api/types.h"
#include "pkg/registry/core/corestore/target.h"
#include "pkg/util/node/node.h"

namespace unicorv::pkg::registry::core::node {

namespace apierrors = ::unicorv::machinery::api::errors;
namespace net = ::unicorv::machinery::util::net;

std::pair<pod::ConnectionInfo, rest::Error> NodeConnectionInfoGetter::GetConnectionInfo(const rest::Context& ctx,
                                                                                       const std::string& name) const {
  auto [obj, err] = nodes_->Get(ctx, name, {});
  if (err) return {{}, err};
  const pkg::api::Node* n = obj ? obj->As<pkg::api::Node>() : nullptr;
  // Covers two cases: no object at all, reported as "<nil>", and an object of another type,
  // reported like "*Pod".
  if (n == nullptr) return {{}, base::Internal("unexpected type " + (obj ? "*" + obj->TypeName() : "<nil>"))};
  auto picked = util::node::GetPreferredNodeAddress(*n, config_.PreferredAddressTypes);
  if (!picked.ok()) return {{}, apierrors::ToError(apierrors::NewServiceUnavailable(picked.status().message()))};
  const std::string& host = *picked;
  // Checked here, before any result is built, so ResourceLocation gets no host that was refused,
  // whichever port its id names.
  if (rest::Error terr = corestore::CheckProxyTarget(host)) return {{}, terr};
  // Zero or a negative number counts as not reported: with a configured 4194, a reported 0 gives
  // "4194" and a reported 10250 gives "10250".
  const int32_t reported = n->Status.DaemonEndpoints.CorvletEndpoint.Port;
  return {{config_.EnableHttps ? "https" : "http", host, std::to_string(reported > 0 ? reported : config_.Port),
           config_.Transport},
          {}};
}

std::pair<rest::Location, rest::Error> ResourceLocation(const pod::ConnectionInfoGetter& conn,
                                                        std::shared_ptr<net::RoundTripper> proxy_transport,
                                                        const rest::Context& ctx, const std::string& id) {
  net::SchemeNamePort snp = net::SplitSchemeNamePort(id);
  auto invalid = [&] {
    return std::pair<rest::Location, rest::Error>{
        {}, apierrors::ToError(apierrors::NewBadRequest(fmt::format("invalid node request {}", apierrors::Quote(id))))};
  };
  // A malformed id ends here as a bad request, before any node is looked up.
  if (!snp.valid) return invalid();
  auto [info, err] = conn.GetConnectionInfo(ctx, snp.name);
  if (err) return {{}, err};
  rest::Location loc;
  // Ports are compared as text. When they match, the scheme in the id is ignored: "http:n:10250"
  // still gives https if the agent is spoken to that way.
  if (snp.port.empty() || snp.port == info.Port) {
    loc.url.scheme = info.Scheme;
    loc.url.host = net::JoinHostPort(info.Hostname, info.Port);
    loc.transport = info.Transport;
  } else {
    // Not the agent: its credentials stay out of this exchange.
    loc.url.scheme = snp.scheme;
    loc.url.host = net::JoinHostPort(info.Hostname, snp.port);
    loc.transport = std::move(proxy_transport);
  }
  return {loc, {}};
}

}  // namespace unicorv::pkg::registry::core::node
