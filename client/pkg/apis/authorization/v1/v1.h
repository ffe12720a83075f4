// The client library's names for the authorization group in its v1 form.
//
// These are the server's records, registration and helpers themselves: one
// copy of the model under two names, so objects pass between the two without
// conversion and registering either registers both.
#pragma once

#include "pkg/apis/authorization/v1/register.h"
#include "pkg/apis/authorization/v1/types.h"

namespace unicorv::client::pkg::apis::authorization::v1 {

using namespace ::unicorv::pkg::apis::authorization::v1;  // NOLINT(build/namespaces)

}  // namespace unicorv::client::pkg::apis::authorization::v1
