// The error a plugin reports when it rejects a request.
#pragma once

#include "server/admission/interfaces.h"

namespace unicorv::server::admission {

// A Forbidden status error for the attributes' resource and object name
// (the object's name, else its generate-name prefix, else "Unknown"; with
// no object, the request's name, else "Unknown");
// `err` itself when it is Forbidden already; an internal error when the
// object's metadata cannot be read.
Error NewForbidden(const Attributes& a, const Error& err);

// The name NewForbidden reports: as above, or the error reading the
// object's metadata.
base::Result<std::string> ExtractResourceName(const Attributes& a);

}  // namespace unicorv::server::admission
