// Services on create, update and status update, the external-traffic field
// combination, and load-balancer status (shared with ingresses).
#pragma once

#include "pkg/api/types.h"
#include "pkg/api/validation/validation.h"

namespace unicorv::pkg::api::validation {

ErrorList ValidateService(const Service& service);
// Writes into both metadata records (the metadata repair step).
ErrorList ValidateServiceUpdate(Service& now, Service& before);
ErrorList ValidateServiceStatusUpdate(Service& now, Service& before);
ErrorList ValidateServiceExternalTrafficFieldsCombination(const Service& service);
ErrorList ValidateLoadBalancerStatus(const LoadBalancerStatus& status, const Path& path);

// Whether the service asks for node-local traffic only, by its beta
// annotation or, without it, by its traffic policy.
bool RequestsOnlyLocalTraffic(const Service& service);
bool NeedsHealthCheck(const Service& service);

}  // namespace unicorv::pkg::api::validation
