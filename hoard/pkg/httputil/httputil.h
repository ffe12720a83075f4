// Helpers for the store's outgoing HTTP requests: a cancel signal per
// request, and draining an answer so that its connection can be reused.
//
// Thread safety: a RequestCanceler may be fired from any thread; GracefulClose
// is for the stream's one user.
#pragma once

#include <memory>
#include <stop_token>

#include "base/http/http.h"

namespace unicorv::hoard::pkg::httputil {

// Pass Token() to Client::Do or Client::Open; Cancel() ends that request in
// flight at once. Firing twice is harmless.
class RequestCanceler {
 public:
  std::stop_token Token() const { return src_.get_token(); }
  void Cancel() { src_.request_stop(); }

 private:
  std::stop_source src_;
};

// Reads the rest of the answer body and discards it (errors are of no
// interest: the connection is dropped then), then releases the stream.
void GracefulClose(std::unique_ptr<base::http::BodyStream> body);

}  // namespace unicorv::hoard::pkg::httputil
