// The client library's names for the extensions group in its internal form.
//
// These are the server's records, registration and helpers themselves: one
// copy of the model under two names, so objects pass between the two without
// conversion and registering either registers both.
#pragma once

#include "pkg/apis/extensions/register.h"
#include "pkg/apis/extensions/types.h"

namespace unicorv::client::pkg::apis::extensions {

using namespace ::unicorv::pkg::apis::extensions;  // NOLINT(build/namespaces)

}  // namespace unicorv::client::pkg::apis::extensions
