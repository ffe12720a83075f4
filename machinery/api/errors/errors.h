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
#include "machinery/apis/meta/v1/types.h"

namespace unicorv::machinery::api::errors {

namespace metav1 = ::unicorv::machinery::apis::meta::v1;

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

class StatusError : public APIStatus {
 public:
  explicit StatusError(metav1::Status s) : ErrStatus(std::move(s)) {}
  metav1::Status Status() const override { return ErrStatus; }
  // The status's message.
  std::string Error() const override { return ErrStatus.Message; }
  // "server response object: " and the status as indented JSON (or field by
  // field when it cannot be written).
  std::string DebugError() const;
  // The error as the rest of the system passes errors around: the message, with
  // a canonical code chosen by the HTTP code.
  base::Status ToStatus() const;

  metav1::Status ErrStatus;
};

using StatusErrorPtr = std::shared_ptr<const StatusError>;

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
// `err` may be OK, which prints as "<nil>".
StatusErrorPtr NewForbidden(const QualifiedResource& qr, std::string_view name, const base::Status& err);
StatusErrorPtr NewConflict(const QualifiedResource& qr, std::string_view name, const base::Status& err);
StatusErrorPtr NewBadRequest(std::string_view message);
StatusErrorPtr NewUnauthorized(std::string_view message);
StatusErrorPtr NewGone(std::string_view message);
StatusErrorPtr NewServiceUnavailable(std::string_view message);
StatusErrorPtr NewMethodNotSupported(const QualifiedResource& qr, std::string_view action);
StatusErrorPtr NewServerTimeout(const QualifiedResource& qr, std::string_view operation, int retry_after_seconds);
// As NewServerTimeout with a kind in place of the resource.
StatusErrorPtr NewServerTimeoutForKind(const QualifiedResource& qualified_kind, std::string_view operation,
                                       int retry_after_seconds);
StatusErrorPtr NewInternalError(const base::Status& err);
StatusErrorPtr NewTimeoutError(std::string_view message, int retry_after_seconds);

// One field error as NewInvalid reads it.
struct FieldCause {
  std::string type;     // "FieldValueRequired" ...
  std::string field;    // the path text
  std::string body;     // the error text without the path
  std::string Error() const { return field + ": " + body; }
};
// "%s %q is invalid: %v": the list as one aggregate error (repeats of an
// earlier printed form dropped; "<nil>" when empty); one cause per entry.
StatusErrorPtr NewInvalid(const QualifiedResource& qualified_kind, std::string_view name,
                          const std::vector<FieldCause>& errs);

// A status for an HTTP answer that carried none.
StatusErrorPtr NewGenericServerResponse(int code, std::string_view verb, const QualifiedResource& qr,
                                        std::string_view name, std::string_view server_message,
                                        int64_t retry_after_seconds, bool is_unexpected_response);

// The reason of an error: the status reason when it carries one, else "".
std::string ReasonForError(const APIStatus* err);

bool IsNotFound(const APIStatus* err);
bool IsAlreadyExists(const APIStatus* err);
bool IsConflict(const APIStatus* err);
bool IsInvalid(const APIStatus* err);
bool IsMethodNotSupported(const APIStatus* err);
bool IsUnauthorized(const APIStatus* err);
bool IsForbidden(const APIStatus* err);
bool IsServerTimeout(const APIStatus* err);
bool IsInternalError(const APIStatus* err);
// True when one of the details' causes has the type UnexpectedServerResponse.
bool IsUnexpectedServerError(const APIStatus* err);

struct ClientDelay {
  int64_t seconds = 0;
  bool suggested = false;
};
// The details' retryAfterSeconds of a ServerTimeout or Timeout status.
ClientDelay SuggestsClientDelay(const APIStatus* err);

// Double-quoted with quotes, backslashes and control characters escaped.
std::string Quote(std::string_view s);

}  // namespace unicorv::machinery::api::errors
