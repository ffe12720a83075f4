#include "pkg/registry/core/node/connection.h"

#include <fmt/format.h>

#include "machinery/api/errors/errors.h"
#include "machinery/util/net/http.h"
#include "machinery/util/net/ip.h"
#include "pkg/api/types.h"
#include "pkg/registry/core/corestore/target.h"

namespace unicorv::pkg::registry::core::node {

namespace apierrors = ::unicorv::machinery::api::errors;
namespace net = ::unicorv::machinery::util::net;

std::pair<pod::ConnectionInfo, rest::Error> NodeConnectionInfoGetter::GetConnectionInfo(const rest::Context& ctx,
                                                                                       const std::string& name) const {
  auto [obj, err] = nodes_->Get(ctx, name, {});
  if (err) return {{}, err};
  const pkg::api::Node* n = obj->As<pkg::api::Node>();
  std::string host;
  for (const std::string& type : config_.PreferredAddressTypes) {
    for (const pkg::api::NodeAddress& a : n->Status.Addresses) {
      if (a.Type == type && !a.Address.empty()) {
        host = a.Address;
        break;
      }
    }
    if (!host.empty()) break;
  }
  if (host.empty()) {
    return {{}, apierrors::ToError(apierrors::NewServiceUnavailable(
                    fmt::format("no preferred addresses found; known addresses: {}", n->Status.Addresses.size())))};
  }
  if (rest::Error terr = corestore::CheckProxyTarget(host)) return {{}, terr};
  const int32_t reported = n->Status.DaemonEndpoints.CorvletEndpoint.Port;
  return {{"https", host, std::to_string(reported > 0 ? reported : config_.Port), config_.Transport}, {}};
}

std::pair<rest::Location, rest::Error> ResourceLocation(const pod::ConnectionInfoGetter& conn,
                                                        const rest::Context& ctx, const std::string& id) {
  net::SchemeNamePort snp = net::SplitSchemeNamePort(id);
  if (!snp.valid || (!snp.scheme.empty() && snp.scheme != "https")) {
    return {{}, apierrors::ToError(apierrors::NewBadRequest(fmt::format("invalid node request {}", apierrors::Quote(id))))};
  }
  auto [info, err] = conn.GetConnectionInfo(ctx, snp.name);
  if (err) return {{}, err};
  rest::Location loc;
  loc.url.scheme = "https";
  loc.url.host = net::JoinHostPort(info.Hostname, snp.port.empty() ? info.Port : snp.port);
  loc.transport = info.Transport;
  return {loc, {}};
}

}  // namespace unicorv::pkg::registry::core::node
