// The client library's names for the networking group in its v1 form, with
// its defaults and the conversions to the extensions network policies.
//
// These are the server's records, registration and helpers themselves: one
// copy of the model under two names, so objects pass between the two without
// conversion and registering either registers both.
#pragma once

#include "pkg/apis/networking/v1/conversion.h"
#include "pkg/apis/networking/v1/register.h"

namespace unicorv::client::pkg::apis::networking::v1 {

using namespace ::unicorv::pkg::apis::networking::v1;  // NOLINT(build/namespaces)

}  // namespace unicorv::client::pkg::apis::networking::v1
