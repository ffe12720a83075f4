// The error a client call fails with when the peer reset the connection.
#pragma once

#include "base/status.h"

namespace unicorv::base::http {

// The peer reset the connection (ECONNRESET) while the request was sent or
// its answer awaited. Callers that may repeat a read test for it.
inline constexpr base::ErrorKind kErrConnectionReset{base::Code::kUnavailable, "connection reset by peer"};

}  // namespace unicorv::base::http
