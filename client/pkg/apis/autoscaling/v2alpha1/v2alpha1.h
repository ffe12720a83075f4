// The client library's names for the autoscaling group in its v2alpha1 form, with its defaults.
//
// These are the server's records, registration and helpers themselves: one
// copy of the model under two names, so objects pass between the two without
// conversion and registering either registers both.
#pragma once

#include "pkg/apis/autoscaling/v2alpha1/register.h"

namespace unicorv::client::pkg::apis::autoscaling::v2alpha1 {

using namespace ::unicorv::pkg::apis::autoscaling::v2alpha1;  // NOLINT(build/namespaces)

}  // namespace unicorv::client::pkg::apis::autoscaling::v2alpha1
