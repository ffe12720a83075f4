// The client library's names for the storage group in its internal form.
//
// These are the server's records, registration and helpers themselves: one
// copy of the model under two names, so objects pass between the two without
// conversion and registering either registers both.
#pragma once

#include "pkg/apis/storage/helpers.h"
#include "pkg/apis/storage/types.h"

namespace unicorv::client::pkg::apis::storage {

using namespace ::unicorv::pkg::apis::storage;  // NOLINT(build/namespaces)

}  // namespace unicorv::client::pkg::apis::storage
