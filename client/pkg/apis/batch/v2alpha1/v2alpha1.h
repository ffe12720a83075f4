// The client library's names for the batch group in its v2alpha1 form, with its defaults.
//
// These are the server's records, registration and helpers themselves: one
// copy of the model under two names, so objects pass between the two without
// conversion and registering either registers both.
#pragma once

#include "pkg/apis/batch/v2alpha1/register.h"
#include "pkg/apis/batch/v2alpha1/types.h"

namespace unicorv::client::pkg::apis::batch::v2alpha1 {

using namespace ::unicorv::pkg::apis::batch::v2alpha1;  // NOLINT(build/namespaces)

}  // namespace unicorv::client::pkg::apis::batch::v2alpha1
