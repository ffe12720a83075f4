// The client library's names for the core API kinds in their v1 form, with
// their registration, defaults, conversions, field-label conversions,
// references and pod helpers.
#pragma once

#include "pkg/api/v1/conversion.h"
#include "pkg/api/v1/defaults.h"
#include "pkg/api/v1/pod.h"
#include "pkg/api/v1/ref.h"
#include "pkg/api/v1/register.h"
#include "pkg/api/v1/types.h"

namespace unicorv::client::pkg::api::v1 {

using namespace ::unicorv::pkg::api::v1;  // NOLINT(build/namespaces)

}  // namespace unicorv::client::pkg::api::v1
