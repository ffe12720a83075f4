// Result: what a server answered to one request, and its reading. Errors
// prefer the server's own Status found in the body over the status error
// made up from the HTTP code.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "machinery/runtime/interfaces.h"
#include "machinery/util/errors/errors.h"

namespace unicorv::client::rest {

using Error = machinery::util::errors::Error;
using machinery::runtime::ObjectPtr;

class Result {
 public:
  Result() = default;
  explicit Result(Error err) : err_(std::move(err)) {}
  Result(std::shared_ptr<const std::string> body, std::string content_type, Error err, int status_code,
         std::shared_ptr<const machinery::runtime::Decoder> decoder)
      : body_(std::move(body)), contentType_(std::move(content_type)), err_(std::move(err)),
        statusCode_(status_code), decoder_(std::move(decoder)) {}

  // The body ("" when none) and the error as they are.
  std::pair<std::string, Error> Raw() const { return {body_ ? *body_ : std::string(), err_}; }
  std::pair<ObjectPtr, Error> Get() const;
  // Decodes the body into `into`.
  Error Into(const ObjectPtr& into) const;
  Error error() const;
  int StatusCode() const { return statusCode_; }
  bool WasCreated() const { return statusCode_ == 201; }
  const std::string& ContentType() const { return contentType_; }
  bool HasBody() const { return body_ != nullptr; }

 private:
  std::shared_ptr<const std::string> body_;
  std::string contentType_;
  Error err_;
  int statusCode_ = 0;
  std::shared_ptr<const machinery::runtime::Decoder> decoder_;
};

// The seconds of an integer Retry-After header.
std::optional<int64_t> RetryAfterSeconds(const Header& h);
// No Content-Type, or a text/ media type.
bool IsTextResponse(const Header& h);

}  // namespace unicorv::client::rest
