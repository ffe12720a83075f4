// The client library's names for the role-based access control group in its internal form.
//
// These are the server's records, registration and helpers themselves: one
// copy of the model under two names, so objects pass between the two without
// conversion and registering either registers both.
#pragma once

#include "pkg/apis/rbac/helpers.h"
#include "pkg/apis/rbac/types.h"

namespace unicorv::client::pkg::apis::rbac {

using namespace ::unicorv::pkg::apis::rbac;  // NOLINT(build/namespaces)

}  // namespace unicorv::client::pkg::apis::rbac
