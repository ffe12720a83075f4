#include "aggregator/apiserver/resolvers.h"

#include "base/strings/quote.h"
#include "machinery/util/net/ip.h"
#include "machinery/util/rand/rand.h"

namespace unicorv::aggregator::apiserver {

namespace v1listers = ::unicorv::client::listers::core::v1;
namespace v1 = ::unicorv::pkg::api::v1;
using base::strings::Quote;

namespace {

constexpr int32_t kServicePort = 443;

std::string HTTPS(const std::string& host, int32_t port) {
  return "https://" + machinery::util::net::JoinHostPort(host, std::to_string(port));
}

base::Result<std::shared_ptr<const v1::Service>> FindService(const v1listers::ServiceLister& services,
                                                            const std::string& ns, const std::string& name) {
  auto [svc, err] = services.Services(ns).Get(name);
  if (err) return err.ToStatus();
  return svc;
}

class EndpointRouting final : public ServiceResolver {
 public:
  EndpointRouting(v1listers::ServiceLister s, v1listers::EndpointsLister e) : services_(std::move(s)), endpoints_(std::move(e)) {}

  base::Result<std::string> ResolveEndpoint(const std::string& ns, const std::string& name) const override {
    UNICORV_ASSIGN_OR_RETURN(auto svc, FindService(services_, ns, name));
    const std::string& type = svc->Spec.Type;
    if (type != "ClusterIP" && type != "LoadBalancer" && type != "NodePort") {
      return base::InvalidArgument("unsupported service type " + Quote(type));
    }
    const v1::ServicePort* port = nullptr;
    for (const auto& p : svc->Spec.Ports) {
      if (p.Port == kServicePort) port = &p;
    }
    if (port == nullptr) {
      return base::NotFound("no service port " + std::to_string(kServicePort) + " found for service " + Quote(name));
    }
    auto [eps, err] = endpoints_.Endpoints(ns).Get(name);
    if (err) return err.ToStatus();
    const auto& subsets = eps->Subsets;
    if (!subsets.empty()) {
      const size_t start = static_cast<size_t>(machinery::util::rand::Intn(static_cast<int64_t>(subsets.size())));
      for (size_t i = 0; i < subsets.size(); ++i) {
        const auto& ss = subsets[(start + i) % subsets.size()];
        if (ss.Addresses.empty()) continue;
        for (const auto& ep : ss.Ports) {
          if (ep.Name != port->Name) continue;
          const auto& addr = ss.Addresses[static_cast<size_t>(machinery::util::rand::Intn(static_cast<int64_t>(ss.Addresses.size())))];
          return HTTPS(addr.IP, ep.Port);
        }
      }
    }
    return base::Unavailable("no endpoints available for service " + Quote(name));
  }

 private:
  v1listers::ServiceLister services_;
  v1listers::EndpointsLister endpoints_;
};

class ClusterRouting final : public ServiceResolver {
 public:
  explicit ClusterRouting(v1listers::ServiceLister s) : services_(std::move(s)) {}

  base::Result<std::string> ResolveEndpoint(const std::string& ns, const std::string& name) const override {
    UNICORV_ASSIGN_OR_RETURN(auto svc, FindService(services_, ns, name));
    const std::string& type = svc->Spec.Type;
    if (type == "ClusterIP" || type == "LoadBalancer" || type == "NodePort") {
      if (svc->Spec.ClusterIP == "None") {
        return base::InvalidArgument("cannot route to service with ClusterIP " + Quote("None"));
      }
      for (const auto& p : svc->Spec.Ports) {
        if (p.Port == kServicePort) return HTTPS(svc->Spec.ClusterIP, p.Port);
      }
      return base::NotFound("no service port " + std::to_string(kServicePort) + " found for service " + Quote(name));
    }
    if (type == "ExternalName") return HTTPS(svc->Spec.ExternalName, kServicePort);
    return base::InvalidArgument("unsupported service type " + Quote(type));
  }

 private:
  v1listers::ServiceLister services_;
};

}  // namespace

std::shared_ptr<const ServiceResolver> NewEndpointServiceResolver(v1listers::ServiceLister services,
                                                                  v1listers::EndpointsLister endpoints) {
  return std::make_shared<EndpointRouting>(std::move(services), std::move(endpoints));
}

std::shared_ptr<const ServiceResolver> NewClusterIPServiceResolver(v1listers::ServiceLister services) {
  return std::make_shared<ClusterRouting>(std::move(services));
}

}  // namespace unicorv::aggregator::apiserver
