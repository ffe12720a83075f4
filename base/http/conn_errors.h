// The errors a connection fails or ends with, as kinds, so the layers above
// tell an ordinary end from a failure with base::Is.
#pragma once

#include "base/status.h"

namespace unicorv::base::http {

// A read or write on a connection this side already closed.
inline constexpr base::ErrorKind kErrClosedConnection{base::Code::kUnavailable, "http: use of closed connection"};
// The peer ended the connection (the message names it).
inline constexpr base::ErrorKind kErrConnectionEnded{base::Code::kUnavailable, "connection ended"};
// A dial the peer refused: nothing listens there (yet). Callers that retry
// until a server comes up test for it with base::Is.
inline constexpr base::ErrorKind kErrConnectionRefused{base::Code::kUnavailable, "connection refused"};

}  // namespace unicorv::base::http
