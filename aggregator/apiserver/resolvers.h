// Where the aggregator reaches the service behind a remote APIService:
// a service's namespace and name to an https URL ("https://host:port").
//
// Thread safety: resolvers only read informer caches; any thread may call.
#pragma once

#include <memory>
#include <string>

#include "base/status.h"
#include "client/listers/core/v1/listers.h"

namespace unicorv::aggregator::apiserver {

class ServiceResolver {
 public:
  virtual ~ServiceResolver() = default;
  virtual base::Result<std::string> ResolveEndpoint(const std::string& ns, const std::string& name) const = 0;
};

// A ready endpoint address of the service's port 443 (aggregator routing on).
std::shared_ptr<const ServiceResolver> NewEndpointServiceResolver(::unicorv::client::listers::core::v1::ServiceLister services,
                                                                  ::unicorv::client::listers::core::v1::EndpointsLister endpoints);
// The service's cluster IP (or external name) with port 443.
std::shared_ptr<const ServiceResolver> NewClusterIPServiceResolver(::unicorv::client::listers::core::v1::ServiceLister services);

}  // namespace unicorv::aggregator::apiserver
