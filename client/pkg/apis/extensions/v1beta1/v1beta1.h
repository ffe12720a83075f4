// The client library's names for the extensions group in its v1beta1 form, with its defaults and conversions.
//
// These are the server's records, registration and helpers themselves: one
// copy of the model under two names, so objects pass between the two without
// conversion and registering either registers both.
#pragma once

#include "pkg/apis/extensions/v1beta1/conversion.h"
#include "pkg/apis/extensions/v1beta1/defaults.h"
#include "pkg/apis/extensions/v1beta1/register.h"
#include "pkg/apis/extensions/v1beta1/types.h"

namespace unicorv::client::pkg::apis::extensions::v1beta1 {

using namespace ::unicorv::pkg::apis::extensions::v1beta1;  // NOLINT(build/namespaces)

}  // namespace unicorv::client::pkg::apis::extensions::v1beta1
