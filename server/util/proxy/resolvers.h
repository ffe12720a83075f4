// A service to the https URL of one of its ready endpoints, or of its
// cluster address (the backends of aggregated API servers), read from the
// informer caches of services and endpoints. Both look for the service's
// port 443.
#pragma once

#include <string>

#include "base/status.h"
#include "client/listers/core/v1/listers.h"

namespace unicorv::server::util::proxy {

// "https://ip:port" of a ready address of a random subset, on the endpoint
// port named like the service's port 443.
base::Result<std::string> ResolveEndpoint(const client::listers::core::v1::ServiceLister& services,
                                          const client::listers::core::v1::EndpointsLister& endpoints,
                                          const std::string& ns, const std::string& name);
// The cluster IP with port 443's number, or the external name on 443.
base::Result<std::string> ResolveCluster(const client::listers::core::v1::ServiceLister& services,
                                         const std::string& ns, const std::string& name);

}  // namespace unicorv::server::util::proxy
