// Status errors: every failure that crosses the cluster API carries one Status
// record (status "Failure", an HTTP code, a reason, a message and optional
// details). Servers build them with the constructors below and write the
// Status as the response body; clients rebuild them with FromObject or, for an
// answer without a status, NewGenericServerResponse. Callers decide by reason,
// through the predicates, never by message text.
//
// Everything here is a pure function of its arguments; call from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "base/strings/quote.h"
#include "machinery/apis/meta/v1/types.h"
#include "machinery/runtime/object.h"
#include "machinery/watch/stream_watcher.h"
#include "machinery/util/errors/errors.h"
#include "machinery/util/validation/field/field.h"

namespace unicorv::machinery::api::errors {

namespace metav1 = ::unicorv::machinery::apis::meta::v1;
using Error = ::unicorv::machinery::util::errors::Error;

// Reasons (metav1 Status.Reason) and their HTTP codes.
inline constexpr char kReasonNotFound[] = "NotFound";                  // 404
inline constexpr char kReasonAlreadyExists[] = "AlreadyExists";        // 409
inline constexpr char kReasonConflict[] = "Conflict";                  // 409
inline constexpr char kReasonForbidden[] = "Forbidden";                // 403
inline constexpr char kReasonUnauthorized[] = "Unauthorized";          // 401
inline constexpr char kReasonInvalid[] = "Invalid";                    // 422
inline constexpr char kReasonBadRequest[] = "BadRequest";              // 400
inline constexpr char kReasonMethodNotAllowed[] = "MethodNotAllowed";  // 405
inline constexpr char kReasonGone[] = "Gone";                          // 410
inline constexpr char kReasonRequestEntityTooLarge[] = "RequestEntityTooLarge";  // 413
inline constexpr char kReasonServiceUnavailable[] = "ServiceUnavailable";  // 503
inline constexpr char kReasonServerTimeout[] = "ServerTimeout";        // 500 / 504
inline constexpr char kReasonTimeout[] = "Timeout";                    // 504 / 429
inline constexpr char kReasonInternalError[] = "InternalError";        // 500
// The cause type of a status a client made up from an answer without one.
inline constexpr char kCauseTypeUnexpectedServerResponse[] = "UnexpectedServerResponse";

// An error that carries a Status.
class APIStatus {
 public:
  virtual ~APIStatus() = default;
  virtual metav1::Status Status() const = 0;
  virtual std::string Error() const = 0;
};

// Travels as a util::errors::Error (an ErrorValue); turned into a base::Status
// it keeps its message and takes a canonical code chosen by the HTTP code.
class StatusError : public APIStatus, public util::errors::ErrorValue {
 public:
  explicit StatusError(metav1::Status s) : ErrStatus(std::move(s)) {}
  metav1::Status Status() const override { return ErrStatus; }
  // The status's message.
  std::string Error() const override { return ErrStatus.Message; }
  std::string Text() const override { return ErrStatus.Message; }
  base::Code code() const override;
  // "server response object: " and the status as indented JSON (or field by
  // field when it cannot be written).
  std::string DebugError() const;

  metav1::Status ErrStatus;
};

using StatusErrorPtr = std::shared_ptr<const StatusError>;

// The status error inside an error, or nullptr when it carries none.
const StatusError* AsStatusError(const Error& err);
inline Error ToError(StatusErrorPtr p) { return Error(std::shared_ptr<const util::errors::ErrorValue>(std::move(p))); }

// A qualified resource or kind: printed as "resource.group", or the resource
// alone when the group is empty.
struct QualifiedResource {
  std::string group;
  std::string resource;
  std::string String() const { return group.empty() ? resource : resource + "." + group; }
  bool Empty() const { return group.empty() && resource.empty(); }
};

StatusErrorPtr NewNotFound(const QualifiedResource& qr, std::string_view name);
StatusErrorPtr NewAlreadyExists(const QualifiedResource& qr, std::string_view name);
// `err` may be null, which prints as "<nil>".
StatusErrorPtr NewForbidden(const QualifiedResource& qr, std::string_view name, const Error& err);
StatusErrorPtr NewConflict(const QualifiedResource& qr, std::string_view name, const Error& err);
StatusErrorPtr NewBadRequest(std::string_view message);
StatusErrorPtr NewUnauthorized(std::string_view message);
StatusErrorPtr NewGone(std::string_view message);
// 413: a body, or what it would make, past a limit the message names.
StatusErrorPtr NewRequestEntityTooLarge(std::string_view message);
StatusErrorPtr NewServiceUnavailable(std::string_view message);
StatusErrorPtr NewMethodNotSupported(const QualifiedResource& qr, std::string_view action);
StatusErrorPtr NewServerTimeout(const QualifiedResource& qr, std::string_view operation, int retry_after_seconds);
// As NewServerTimeout with a kind in place of the resource.
StatusErrorPtr NewServerTimeoutForKind(const QualifiedResource& qualified_kind, std::string_view operation,
                                       int retry_after_seconds);
StatusErrorPtr NewInternalError(const Error& err);
StatusErrorPtr NewTimeoutError(std::string_view message, int retry_after_seconds);

// "%s %q is invalid: %v": the list as one aggregate error (repeats of an
// earlier printed form dropped; "<nil>" when empty); one cause per entry.
StatusErrorPtr NewInvalid(const QualifiedResource& qualified_kind, std::string_view name,
                          const util::validation::field::ErrorList& errs);

// A status for an HTTP answer that carried none.
StatusErrorPtr NewGenericServerResponse(int code, std::string_view verb, const QualifiedResource& qr,
                                        std::string_view name, std::string_view server_message,
                                        int64_t retry_after_seconds, bool is_unexpected_response);

// The reason of an error: the status reason when it carries one, else "". A
// plain Status, whatever its code or text, has the empty reason.
std::string ReasonForError(const Error& err);

bool IsNotFound(const Error& err);
bool IsAlreadyExists(const Error& err);
bool IsConflict(const Error& err);
bool IsInvalid(const Error& err);
bool IsMethodNotSupported(const Error& err);
bool IsUnauthorized(const Error& err);
bool IsForbidden(const Error& err);
bool IsServerTimeout(const Error& err);
bool IsInternalError(const Error& err);
// True when one of the details' causes has the type UnexpectedServerResponse.
bool IsUnexpectedServerError(const Error& err);

struct ClientDelay {
  int64_t seconds = 0;
  bool suggested = false;
};
// The details' retryAfterSeconds of a ServerTimeout or Timeout status.
ClientDelay SuggestsClientDelay(const Error& err);

// An object other than a Status where one was expected.
class UnexpectedObjectError : public util::errors::ErrorValue {
 public:
  explicit UnexpectedObjectError(runtime::Object obj) : Object(std::move(obj)) {}
  // "unexpected object: " and the object's type (never its content).
  std::string Text() const override { return "unexpected object: " + Object.TypeName(); }
  base::Code code() const override { return base::Code::kInternal; }
  runtime::Object Object;
};

// A Status gives a status error holding a copy; any other object an
// UnexpectedObjectError.
Error FromObject(const runtime::Object& obj);

// For stream watchers: a decode error becomes the Status of an internal
// error, as the object of the ERROR event.
watch::ErrorReporter StatusErrorReporter();

// Double-quoted the way error messages show a value.
using base::strings::Quote;

}  // namespace unicorv::machinery::api::errors
