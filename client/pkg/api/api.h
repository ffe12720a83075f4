// The client library's names for the core API kinds in their internal form.
//
// The client library uses the server's core records, registration, helpers
// and process-wide scheme as they are: one copy of the model, two names.
#pragma once

#include "pkg/api/helper/helpers.h"
#include "pkg/api/register.h"
#include "pkg/api/types.h"

namespace unicorv::client::pkg::api {

using namespace ::unicorv::pkg::api;         // NOLINT(build/namespaces)
using namespace ::unicorv::pkg::api::helper;  // NOLINT(build/namespaces)

}  // namespace unicorv::client::pkg::api
