// Whether an admission hook's rule covers a request: its operations, API
// groups, versions and resources, each "*" for all; a resource
// without a slash covers no subresource, "<name>/<sub>" names one,
// "*/<sub>" that subresource of every resource and "<name>/*" the resource
// with every subresource of it.
#pragma once

#include "pkg/apis/admissionregistration/types.h"
#include "server/admission/interfaces.h"

namespace unicorv::plugin::pkg::admission::webhook {

bool RuleMatches(const ::unicorv::pkg::apis::admissionregistration::RuleWithOperations& rule,
                 const server::admission::Attributes& a);

}  // namespace unicorv::plugin::pkg::admission::webhook
