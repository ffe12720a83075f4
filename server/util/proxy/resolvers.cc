/*
 * Turns a service name into an https URL by reading listers, with no network call of its own. Both
 * resolvers fetch the service first and pass a lister's error on. ResolveEndpoint then goes from
 * the service port's name to an endpoint port of that name, while ResolveCluster uses the
 * service's own address.
 */
#include "server/util/proxy/resolvers.h"

#include "base/strings/quote.h"
#include "machinery/util/net/ip.h"
#include "machinery/util/rand/rand.h"

namespace unicorv::server::util::proxy {

namespace v1listers = ::unicorv::client::listers::core::v1;
namespace v1 = ::unicorv::pkg::api::v1;
using base::strings::Quote;

namespace {

constexpr int32_t kServicePort = 443;

std::string HTTPS(const std::string& host, int32_t port) {
  return "https://" + machinery::util::net::JoinHostPort(host, std::to_string(port));
}

bool Routable(const std::string& type) { return type == "ClusterIP" || type == "LoadBalancer" || type == "NodePort"; }

// The first match wins, and name serves the error text only. The result points into svc, so it
// must not be used after svc is gone.
base::Result<const v1::ServicePort*> FindServicePort(const v1::Service& svc, const std::string& name) {
  for (const auto& p : svc.Spec.Ports) {
    if (p.Port == kServicePort) return &p;
  }
  return base::Unavailable("no service port " + Quote(std::to_string(kServicePort)) + " found for service " +
                           Quote(name));
}

// n must not be zero; both callers rule out an empty list first.
size_t Pick(size_t n) { return static_cast<size_t>(machinery::util::rand::Intn(static_cast<int64_t>(n))); }

}  // namespace

base::Result<std::string> ResolveEndpoint(const v1listers::ServiceLister& services,
                                          const v1listers::EndpointsLister& endpoints, const std::string& ns,
                                          const std::string& name) {
  auto [svc, err] = services.Services(ns).Get(name);
  if (err) return err.ToStatus();
  UNICORV_ASSIGN_OR_RETURN(const v1::ServicePort* port, FindServicePort(*svc, name));
  if (!Routable(svc->Spec.Type)) return base::InvalidArgument("unsupported service type " + Quote(svc->Spec.Type));
  auto [eps, eerr] = endpoints.Endpoints(ns).Get(name);
  if (eerr) return eerr.ToStatus();
  const auto& subsets = eps->Subsets;
  if (!subsets.empty()) {
    // A random start with wrap-around tries each subset once: with three subsets and start 2 the
    // order is 2, 0, 1. A subset without ready addresses or without the named port is passed over.
    const size_t start = Pick(subsets.size());
    for (size_t i = 0; i < subsets.size(); ++i) {
      const auto& ss = subsets[(start + i) % subsets.size()];
      if (ss.Addresses.empty()) continue;
      for (const auto& ep : ss.Ports) {
        if (ep.Name == port->Name) return HTTPS(ss.Addresses[Pick(ss.Addresses.size())].IP, ep.Port);
      }
    }
  }
  return base::Unavailable("no endpoints available for service " + Quote(name));
}

base::Result<std::string> ResolveCluster(const v1listers::ServiceLister& services, const std::string& ns,
                                         const std::string& name) {
  auto [svc, err] = services.Services(ns).Get(name);
  if (err) return err.ToStatus();
  const std::string& type = svc->Spec.Type;
  // Must come before the Routable test, which accepts ClusterIP and would let "None" become the
  // URL's host.
  if (type == "ClusterIP" && svc->Spec.ClusterIP == "None") {
    return base::InvalidArgument("cannot route to service with ClusterIP " + Quote("None"));
  }
  if (Routable(type)) {
    UNICORV_ASSIGN_OR_RETURN(const v1::ServicePort* port, FindServicePort(*svc, name));
    return HTTPS(svc->Spec.ClusterIP, port->Port);
  }
  // Needs no port lookup, so a service that lists no ports resolves too.
  if (type == "ExternalName") return HTTPS(svc->Spec.ExternalName, kServicePort);
  return base::InvalidArgument("unsupported service type " + Quote(type));
}

}  // namespace unicorv::server::util::proxy
