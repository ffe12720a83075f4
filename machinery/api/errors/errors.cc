/*
 * Builds Status records for failed API calls, wraps them as shared read-only StatusError values,
 * and reads them back out of a generic Error. Each constructor picks a code, a reason and a
 * message and ends in Make; those that concern a resource fill the details through Details first.
 * On the reading side ReasonForError looks for an APIStatus in the error and the simple predicates
 * compare its reason, while IsUnexpectedServerError and SuggestsClientDelay also look into the
 * details. FromObject and StatusErrorReporter convert between runtime objects and these statuses.
 */
#include "machinery/api/errors/errors.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <set>

#include "fmt/format.h"
#include "machinery/reflect/json.h"
#include "machinery/runtime/serializer/json/json.h"
#include "base/strings/text.h"

namespace unicorv::machinery::api::errors {
namespace {

// Lets the constructors format a null error without testing it first. NewInvalid depends on this
// too, since an empty list aggregates to a null error.
std::string ErrText(const Error& err) { return err.IsNull() ? "<nil>" : err.Text(); }

// Passing nullopt leaves the status without details, so readers must test Details before using it.
// The result points to a const StatusError that several errors may share; to alter a status,
// change a copy of ErrStatus.
StatusErrorPtr Make(int32_t code, std::string reason, std::string message,
                    std::optional<metav1::StatusDetails> details) {
  metav1::Status s;
  s.Status_ = metav1::kStatusFailure;
  s.Code = code;
  s.Reason = std::move(reason);
  s.Message = std::move(message);
  s.Details = std::move(details);
  return std::make_shared<StatusError>(std::move(s));
}

// The resource goes into Kind unchanged: {"apps", "deployments"} with the name "d" gives Group
// "apps", Kind "deployments", Name "d". Causes and RetryAfterSeconds are left for the caller to
// fill.
metav1::StatusDetails Details(const QualifiedResource& qr, std::string_view name) {
  metav1::StatusDetails d;
  d.Group = qr.group;
  d.Kind = qr.resource;
  d.Name = std::string(name);
  return d;
}

// Field-by-field form of a status for debugging output.
std::string Fields(const metav1::Status& s) {
  // Absent details stay "nil", while details that are present but empty print as a full
  // &StatusDetails{...}, so the two cases can be told apart.
  std::string details = "nil";
  if (s.Details) {
    std::string causes;
    for (const auto& c : s.Details->Causes) {
      if (!causes.empty()) causes += ", ";
      // The doubled braces are literal braces to fmt; a single one would open a replacement field.
      causes += fmt::format("StatusCause{{Type:{}, Message:{}, Field:{}}}", Quote(c.Type), Quote(c.Message),
                            Quote(c.Field));
    }
    details = fmt::format("&StatusDetails{{Name:{}, Group:{}, Kind:{}, UID:{}, Causes:[{}], RetryAfterSeconds:{}}}",
                          Quote(s.Details->Name), Quote(s.Details->Group), Quote(s.Details->Kind),
                          Quote(s.Details->UID), causes, s.Details->RetryAfterSeconds);
  }
  return fmt::format(
      "Status{{TypeMeta:{{Kind:{}, APIVersion:{}}}, ListMeta:{{SelfLink:{}, ResourceVersion:{}}}, Status:{}, "
      "Message:{}, Reason:{}, Details:{}, Code:{}}}",
      Quote(s.TypeMeta.Kind), Quote(s.TypeMeta.APIVersion), Quote(s.ListMeta.SelfLink),
      Quote(s.ListMeta.ResourceVersion), Quote(s.Status_), Quote(s.Message), Quote(s.Reason), details, s.Code);
}

}  // namespace

std::string StatusError::DebugError() const {
  auto j = reflect::ToJson(ErrStatus);
  if (!j.ok()) return "server response object: " + Fields(ErrStatus);
  return "server response object: " + runtime::serializer::json::IndentJSON(*j);
}

// The pointer refers to the value the error shares, not to a copy, so it must not outlive the last
// owner of that value.
const StatusError* AsStatusError(const Error& err) { return err.As<StatusError>(); }

// Several HTTP codes fall on one canonical code (400 and 422 both give kInvalidArgument), so the
// reason cannot be recovered from the result.
base::Code StatusError::code() const {
  base::Code code;
  switch (ErrStatus.Code) {
    case 400: code = base::Code::kInvalidArgument; break;
    case 401: code = base::Code::kUnauthenticated; break;
    case 403: code = base::Code::kPermissionDenied; break;
    case 404: code = base::Code::kNotFound; break;
    case 405: code = base::Code::kUnimplemented; break;
    // Two reasons share 409, so the reason decides: AlreadyExists gives kAlreadyExists, and
    // Conflict or anything else gives kAborted.
    case 409: code = ErrStatus.Reason == kReasonAlreadyExists ? base::Code::kAlreadyExists : base::Code::kAborted; break;
    case 410: code = base::Code::kOutOfRange; break;
    case 422: code = base::Code::kInvalidArgument; break;
    case 429: code = base::Code::kResourceExhausted; break;
    case 503: code = base::Code::kUnavailable; break;
    case 504: code = base::Code::kDeadlineExceeded; break;
    // A 500 ends here as kInternal, while a 413, or a status whose code was left at 0, becomes
    // kUnknown.
    default: code = ErrStatus.Code >= 500 ? base::Code::kInternal : base::Code::kUnknown;
  }
  return code;
}

StatusErrorPtr NewNotFound(const QualifiedResource& qr, std::string_view name) {
  return Make(404, kReasonNotFound, fmt::format("{} {} not found", qr.String(), Quote(name)), Details(qr, name));
}

StatusErrorPtr NewAlreadyExists(const QualifiedResource& qr, std::string_view name) {
  return Make(409, kReasonAlreadyExists, fmt::format("{} {} already exists", qr.String(), Quote(name)),
              Details(qr, name));
}

StatusErrorPtr NewForbidden(const QualifiedResource& qr, std::string_view name, const Error& err) {
  return Make(403, kReasonForbidden, fmt::format("{} {} is forbidden: {}", qr.String(), Quote(name), ErrText(err)),
              Details(qr, name));
}

StatusErrorPtr NewConflict(const QualifiedResource& qr, std::string_view name, const Error& err) {
  return Make(409, kReasonConflict,
              fmt::format("Operation cannot be fulfilled on {} {}: {}", qr.String(), Quote(name), ErrText(err)),
              Details(qr, name));
}

StatusErrorPtr NewBadRequest(std::string_view message) {
  return Make(400, kReasonBadRequest, std::string(message), std::nullopt);
}

StatusErrorPtr NewUnauthorized(std::string_view message) {
  return Make(401, kReasonUnauthorized, message.empty() ? "not authorized" : std::string(message), std::nullopt);
}

StatusErrorPtr NewGone(std::string_view message) { return Make(410, kReasonGone, std::string(message), std::nullopt); }

StatusErrorPtr NewRequestEntityTooLarge(std::string_view message) {
  return Make(413, kReasonRequestEntityTooLarge, std::string(message), std::nullopt);
}

StatusErrorPtr NewServiceUnavailable(std::string_view message) {
  return Make(503, kReasonServiceUnavailable, std::string(message), std::nullopt);
}

StatusErrorPtr NewMethodNotSupported(const QualifiedResource& qr, std::string_view action) {
  return Make(405, kReasonMethodNotAllowed,
              fmt::format("{} is not supported on resources of kind {}", action, Quote(qr.String())),
              Details(qr, ""));
}

StatusErrorPtr NewServerTimeout(const QualifiedResource& qr, std::string_view operation, int retry_after_seconds) {
  // The operation takes the place of the object name in the details, so a timed-out "list" on pods
  // has Name "list" and Kind "pods".
  metav1::StatusDetails d = Details(qr, operation);
  d.RetryAfterSeconds = static_cast<int32_t>(retry_after_seconds);
  return Make(500, kReasonServerTimeout,
              fmt::format("The {} operation against {} could not be completed at this time, please try again.",
                          operation, qr.String()),
              d);
}

StatusErrorPtr NewServerTimeoutForKind(const QualifiedResource& qualified_kind, std::string_view operation,
                                       int retry_after_seconds) {
  return NewServerTimeout(qualified_kind, operation, retry_after_seconds);
}

StatusErrorPtr NewInternalError(const Error& err) {
  metav1::StatusDetails d;
  // The cause keeps the bare error text, without the "Internal error occurred: " prefix that the
  // message gets. Its type and field stay empty.
  d.Causes.push_back({"", ErrText(err), ""});
  return Make(500, kReasonInternalError, fmt::format("Internal error occurred: {}", ErrText(err)), d);
}

StatusErrorPtr NewTimeoutError(std::string_view message, int retry_after_seconds) {
  metav1::StatusDetails d;
  d.RetryAfterSeconds = static_cast<int32_t>(retry_after_seconds);
  return Make(504, kReasonTimeout, fmt::format("Timeout: {}", message), d);
}

StatusErrorPtr NewInvalid(const QualifiedResource& qualified_kind, std::string_view name,
                          const util::validation::field::ErrorList& errs) {
  namespace field = util::validation::field;
  metav1::StatusDetails d = Details(qualified_kind, name);
  // One cause per entry, repeats included, though the message drops repeats: the same missing
  // metadata.name passed twice gives two causes and one mention in the text.
  for (const field::Error& e : errs) {
    d.Causes.push_back({std::string(field::ErrorTypeValue(e.type)), e.ErrorBody(), e.field});
  }
  std::string agg = ErrText(field::ToAggregate(errs));
  return Make(422, kReasonInvalid, fmt::format("{} {} is invalid: {}", qualified_kind.String(), Quote(name), agg), d);
}

StatusErrorPtr NewGenericServerResponse(int code, std::string_view verb, const QualifiedResource& qr,
                                        std::string_view name, std::string_view server_message,
                                        int64_t retry_after_seconds, bool is_unexpected_response) {
  std::string reason;
  // This message and the empty reason survive for codes below 500 that have no case of their own,
  // such as 418.
  std::string message =
      fmt::format("the server responded with the status code {} but did not return more information", code);
  switch (code) {
    case 400:
      reason = kReasonBadRequest;
      message = "the server rejected our request for an unknown reason";
      break;
    case 401:
      reason = kReasonUnauthorized;
      message = "the server has asked for the client to provide credentials";
      break;
    case 403:
      reason = kReasonForbidden;
      // The server's own text is the whole message here, so an empty answer gives an empty message
      // before any resource suffix is added.
      message = std::string(server_message);
      break;
    case 404:
      reason = kReasonNotFound;
      message = "the server could not find the requested resource";
      break;
    case 405:
      reason = kReasonMethodNotAllowed;
      message = "the server does not allow this method on the requested resource";
      break;
    case 409:
      // The bare 409 does not say which conflict it was, so the verb decides. The match is
      // case-sensitive: "POST" gives AlreadyExists, "post" or "PUT" gives Conflict.
      reason = verb == "POST" ? kReasonAlreadyExists : kReasonConflict;
      message = "the server reported a conflict";
      break;
    case 422:
      reason = kReasonInvalid;
      message = "the server rejected our request due to an error in our request";
      break;
    case 429:
      // Sharing the Timeout reason with NewTimeoutError is what lets SuggestsClientDelay report
      // the wait for a 429.
      reason = kReasonTimeout;
      message = "the server has received too many requests and has asked us to try again later";
      break;
    case 504:
      // NewTimeoutError pairs the same 504 with the reason Timeout, so callers must not infer the
      // reason from the code.
      reason = kReasonServerTimeout;
      message = "the server cannot complete the requested operation at this time, try again later";
      break;
    default:
      // Covers 5xx codes other than 504, a 503 among them, and quotes the server's text: "busy"
      // gives an error on the server ("busy").
      if (code >= 500) {
        reason = kReasonInternalError;
        message = fmt::format("an error on the server ({}) has prevented the request from succeeding",
                              Quote(server_message));
      }
  }
  // Appends what was asked, with the verb in lower case: a PUT of pods "p" adds " (put pods p)". A
  // resource with only a group still counts as present and prints as ".apps".
  if (!qr.Empty()) {
    if (!name.empty()) {
      message = fmt::format("{} ({} {} {})", message, base::strings::ToLower(verb), qr.String(), name);
    } else {
      message = fmt::format("{} ({} {})", message, base::strings::ToLower(verb), qr.String());
    }
  }
  metav1::StatusDetails d = Details(qr, name);
  // The field is 32 bits; a longer wait asked for is the longest it holds,
  // not a wrapped (or negative) one.
  d.RetryAfterSeconds = static_cast<int32_t>(
      std::clamp<int64_t>(retry_after_seconds, 0, std::numeric_limits<int32_t>::max()));
  // Keeps the raw answer as a typed cause; this type is what IsUnexpectedServerError searches for.
  if (is_unexpected_response) d.Causes.push_back({kCauseTypeUnexpectedServerResponse, std::string(server_message), ""});
  return Make(static_cast<int32_t>(code), reason, message, d);
}

std::string ReasonForError(const Error& err) {
  // Looks for the APIStatus interface rather than StatusError, so another error class that
  // implements it is recognised as well.
  const APIStatus* s = err.As<APIStatus>();
  return s == nullptr ? "" : s->Status().Reason;
}

namespace {
// An error without a status has the empty reason, which equals none of the reason constants, so
// the predicates below answer false for it.
bool HasReason(const Error& err, std::string_view reason) { return ReasonForError(err) == reason; }
}  // namespace

bool IsNotFound(const Error& err) { return HasReason(err, kReasonNotFound); }
bool IsAlreadyExists(const Error& err) { return HasReason(err, kReasonAlreadyExists); }
bool IsConflict(const Error& err) { return HasReason(err, kReasonConflict); }
bool IsInvalid(const Error& err) { return HasReason(err, kReasonInvalid); }
bool IsMethodNotSupported(const Error& err) { return HasReason(err, kReasonMethodNotAllowed); }
bool IsUnauthorized(const Error& err) { return HasReason(err, kReasonUnauthorized); }
bool IsForbidden(const Error& err) { return HasReason(err, kReasonForbidden); }
bool IsServerTimeout(const Error& err) { return HasReason(err, kReasonServerTimeout); }
bool IsInternalError(const Error& err) { return HasReason(err, kReasonInternalError); }

bool IsUnexpectedServerError(const Error& err) {
  const APIStatus* e = err.As<APIStatus>();
  if (e == nullptr) return false;
  // Status() returns by value, so the copy needs a name: looping over the details of the temporary
  // would leave the loop reading a destroyed object.
  const metav1::Status s = e->Status();
  if (!s.Details) return false;
  for (const auto& c : s.Details->Causes) {
    if (c.Type == kCauseTypeUnexpectedServerResponse) return true;
  }
  return false;
}

ClientDelay SuggestsClientDelay(const Error& err) {
  const APIStatus* e = err.As<APIStatus>();
  if (e == nullptr) return {};
  const metav1::Status s = e->Status();
  if (!s.Details) return {};
  // A wait stored under another reason is not reported, even when the details hold one.
  if (s.Reason != kReasonServerTimeout && s.Reason != kReasonTimeout) return {};
  // The flag is separate from the number because zero is a valid answer: a Timeout with 0 seconds
  // gives {0, true}, while no suggestion gives {0, false}.
  return {s.Details->RetryAfterSeconds, true};
}

Error FromObject(const runtime::Object& obj) {
  if (const metav1::Status* s = obj.As<metav1::Status>()) return ToError(std::make_shared<StatusError>(*s));
  return Error(std::make_shared<UnexpectedObjectError>(obj));
}

watch::ErrorReporter StatusErrorReporter() {
  return [](const base::Status& st) {
    // Copies the status out, because the StatusError is const and its temporary owner is gone at
    // the end of this statement. The copy can then be moved into the new object.
    metav1::Status s = NewInternalError(Error(st))->ErrStatus;
    return runtime::MakeObject(std::move(s));
  };
}

}  // namespace unicorv::machinery::api::errors
