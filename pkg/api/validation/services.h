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


}  // namespace unicorv::pkg::api::validation
