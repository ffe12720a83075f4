// The two refusals of content negotiation, as status errors: 406 for an
// Accept header the endpoint cannot meet, 415 for a body no serializer reads.
#pragma once

#include <string>
#include <vector>

#include "machinery/api/errors/errors.h"
#include "machinery/util/errors/errors.h"

namespace unicorv::server::endpoints::handlers::negotiation {

namespace metav1 = machinery::apis::meta::v1;
using Error = machinery::util::errors::Error;

class NotAcceptableError : public machinery::api::errors::APIStatus,
                           public machinery::util::errors::ErrorValue {
 public:
  explicit NotAcceptableError(std::vector<std::string> accepted) : accepted_(std::move(accepted)) {}
  // "only the following media types are accepted: a, b"
  std::string Error() const override;
  std::string Text() const override { return Error(); }
  base::Code code() const override { return base::Code::kInvalidArgument; }
  metav1::Status Status() const override;  // Failure, 406, NotAcceptable
  const std::vector<std::string>& accepted() const { return accepted_; }

 private:
  std::vector<std::string> accepted_;
};

class UnsupportedMediaTypeError : public machinery::api::errors::APIStatus,
                                  public machinery::util::errors::ErrorValue {
 public:
  explicit UnsupportedMediaTypeError(std::vector<std::string> accepted) : accepted_(std::move(accepted)) {}
  std::string Error() const override;
  std::string Text() const override { return Error(); }
  base::Code code() const override { return base::Code::kInvalidArgument; }
  metav1::Status Status() const override;  // Failure, 415, UnsupportedMediaType
  const std::vector<std::string>& accepted() const { return accepted_; }

 private:
  std::vector<std::string> accepted_;
};

Error NewNotAcceptableError(std::vector<std::string> accepted);
Error NewUnsupportedMediaTypeError(std::vector<std::string> accepted);

}  // namespace unicorv::server::endpoints::handlers::negotiation
