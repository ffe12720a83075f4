/*
 * Builds the refusals of content negotiation: each keeps the list of accepted media types, joins
 * it into its message and reuses that message in a Failure status, and a factory function wraps it
 * in a shared Error.
 */
#include "server/endpoints/handlers/negotiation/errors.h"

#include "base/strings/text.h"

namespace unicorv::server::endpoints::handlers::negotiation {

namespace {
// Shared by both Status methods, which pass their own Error() as the message, so the text and the
// status cannot drift apart.
metav1::Status Failure(int32_t code, std::string reason, std::string message) {
  metav1::Status s;
  s.Status_ = "Failure";
  s.Code = code;
  s.Reason = std::move(reason);
  s.Message = std::move(message);
  return s;
}
}  // namespace

std::string NotAcceptableError::Error() const {
  return "only the following media types are accepted: " + base::strings::Join(accepted_, ", ");
}

metav1::Status NotAcceptableError::Status() const { return Failure(406, "NotAcceptable", Error()); }

std::string UnsupportedMediaTypeError::Error() const {
  return "the body of the request was in an unknown format - accepted media types include: " +
         base::strings::Join(accepted_, ", ");
}

metav1::Status UnsupportedMediaTypeError::Status() const {
  return Failure(415, "UnsupportedMediaType", Error());
}

Error NewNotAcceptableError(std::vector<std::string> accepted) {
  return Error(std::make_shared<const NotAcceptableError>(std::move(accepted)));
}

Error NewUnsupportedMediaTypeError(std::vector<std::string> accepted) {
  return Error(std::make_shared<const UnsupportedMediaTypeError>(std::move(accepted)));
}

}  // namespace unicorv::server::endpoints::handlers::negotiation
