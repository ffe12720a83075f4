/*
 * Turns a service's namespace and name into a URL by one of two strategies, both reached through
 * ServiceResolver. Each factory builds a class that holds its own listers, and a lookup hands
 * those listers to the proxy helpers at call time, so no resolved address is kept between calls.
 * The two classes live in an unnamed namespace, which leaves the factories as the way to get one.
 */
#include "aggregator/apiserver/resolvers.h"

#include "server/util/proxy/resolvers.h"

namespace unicorv::aggregator::apiserver {

namespace v1listers = ::unicorv::client::listers::core::v1;

namespace {

class EndpointRouting final : public ServiceResolver {
 public:
  EndpointRouting(v1listers::ServiceLister s, v1listers::EndpointsLister e) : services_(std::move(s)), endpoints_(std::move(e)) {}
  base::Result<std::string> ResolveEndpoint(const std::string& ns, const std::string& name) const override {
    return server::util::proxy::ResolveEndpoint(services_, endpoints_, ns, name);
  }

 private:
  v1listers::ServiceLister services_;
  v1listers::EndpointsLister endpoints_;
};

class ClusterRouting final : public ServiceResolver {
 public:
  explicit ClusterRouting(v1listers::ServiceLister s) : services_(std::move(s)) {}
  base::Result<std::string> ResolveEndpoint(const std::string& ns, const std::string& name) const override {
    // Works from the service lister alone, so whether the service has a ready endpoint plays no
    // part in the answer.
    return server::util::proxy::ResolveCluster(services_, ns, name);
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
