// The process-wide router that handlers register on when a component has
// no router of its own to hand (the health check of a small daemon).
#pragma once

#include "base/http/http.h"

namespace unicorv::base::http {

// Lives for the whole process.
Mux& DefaultMux();

}  // namespace unicorv::base::http
