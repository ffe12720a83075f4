// The client library's names for the admission registration group in its internal form.
//
// These are the server's records, registration and helpers themselves: one
// copy of the model under two names, so objects pass between the two without
// conversion and registering either registers both.
#pragma once

#include "pkg/apis/admissionregistration/types.h"

namespace unicorv::client::pkg::apis::admissionregistration {

using namespace ::unicorv::pkg::apis::admissionregistration;  // NOLINT(build/namespaces)

}  // namespace unicorv::client::pkg::apis::admissionregistration
