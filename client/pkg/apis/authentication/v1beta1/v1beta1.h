// The client library's names for the authentication group in its v1beta1 form.
//
// These are the server's records, registration and helpers themselves: one
// copy of the model under two names, so objects pass between the two without
// conversion and registering either registers both.
#pragma once

#include "pkg/apis/authentication/v1beta1/register.h"

namespace unicorv::client::pkg::apis::authentication::v1beta1 {

using namespace ::unicorv::pkg::apis::authentication::v1beta1;  // NOLINT(build/namespaces)

}  // namespace unicorv::client::pkg::apis::authentication::v1beta1
