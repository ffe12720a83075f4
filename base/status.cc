/*
 * Builds and renders error values held as one shared, immutable record of code, kind and message.
 * An absent record is the OK status, so readers test the pointer before following it. Adding
 * context makes a new record, so other copies of the old status keep their message.
 */
#include "base/status.h"

#include <cstring>

namespace unicorv::base {

std::string_view CodeName(Code code) {
  switch (code) {
    case Code::kOk: return "OK";
    case Code::kCancelled: return "CANCELLED";
    case Code::kUnknown: return "UNKNOWN";
    case Code::kInvalidArgument: return "INVALID_ARGUMENT";
    case Code::kDeadlineExceeded: return "DEADLINE_EXCEEDED";
    case Code::kNotFound: return "NOT_FOUND";
    case Code::kAlreadyExists: return "ALREADY_EXISTS";
    case Code::kPermissionDenied: return "PERMISSION_DENIED";
    case Code::kResourceExhausted: return "RESOURCE_EXHAUSTED";
    case Code::kFailedPrecondition: return "FAILED_PRECONDITION";
    case Code::kAborted: return "ABORTED";
    case Code::kOutOfRange: return "OUT_OF_RANGE";
    case Code::kUnimplemented: return "UNIMPLEMENTED";
    case Code::kInternal: return "INTERNAL";
    case Code::kUnavailable: return "UNAVAILABLE";
    case Code::kDataLoss: return "DATA_LOSS";
    case Code::kUnauthenticated: return "UNAUTHENTICATED";
  }
  // Reached only by a value outside the enumerators, such as an integer cast to Code.
  return "UNKNOWN";
}

Status::Status(Code code, std::string message) {
  // An OK code leaves rep_ null and drops the message, so ok() and code() cannot disagree.
  if (code != Code::kOk) rep_ = std::make_shared<const Rep>(Rep{code, nullptr, std::move(message)});
}

Status::Status(const ErrorKind& kind) : Status(kind, std::string(kind.message())) {}

Status::Status(const ErrorKind& kind, std::string message) {
  // An OK kind would be an OK status that claims an identity.
  Code code = kind.code() == Code::kOk ? Code::kInternal : kind.code();
  // Only the kind's address is kept, and Is() compares it, so the kind must outlive the status and
  // its copies.
  rep_ = std::make_shared<const Rep>(Rep{code, &kind, std::move(message)});
}

const std::string& Status::message() const {
  static const std::string kEmpty;
  return rep_ ? rep_->message : kEmpty;
}

std::string Status::ToString() const {
  if (ok()) return "OK";
  std::string out(CodeName(rep_->code));
  out += ": ";
  out += rep_->message;
  return out;
}

Status Status::WithContext(std::string_view context) const {
  if (ok()) return *this;
  std::string m(context);
  m += ": ";
  m += rep_->message;
  Status out;
  // The kind pointer is carried over as it is, null or set, so errors without identity take the
  // same path.
  out.rep_ = std::make_shared<const Rep>(Rep{rep_->code, rep_->kind, std::move(m)});
  return out;
}

Status ErrnoStatus(int err, std::string_view what) {
  // An errno not listed below stays kInternal; ENOENT with what "open /x" gives kNotFound and a
  // message starting "open /x: ".
  Code code = Code::kInternal;
  switch (err) {
    case ENOENT: code = Code::kNotFound; break;
    case EEXIST: code = Code::kAlreadyExists; break;
    case EACCES:
    case EPERM: code = Code::kPermissionDenied; break;
    case ENOSPC:
    case EDQUOT:
    case ENOMEM: code = Code::kResourceExhausted; break;
    case EINVAL: code = Code::kInvalidArgument; break;
    case EAGAIN:
    case EINTR: code = Code::kUnavailable; break;
    case EIO: code = Code::kDataLoss; break;
    default: break;
  }
  std::string m(what);
  m += ": ";
  m += std::strerror(err);
  return Status(code, std::move(m));
}

}  // namespace unicorv::base
