// Thrown by a filter that can no longer answer a request whose answer has
// begun: the HTTP server then drops the connection (or resets the stream)
// without ending the answer, so the client sees it broken, not complete.
#pragma once

#include <exception>

namespace unicorv::server::server::filters {

class AbortConnection : public std::exception {
 public:
  const char* what() const noexcept override { return "kill connection/stream"; }
};

}  // namespace unicorv::server::server::filters
