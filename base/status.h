// Status and Result<T>: the one error value of the project.
//
// Operations that can fail return a Status (no value) or a Result<T> (a value
// or a Status). Exceptions never cross a module boundary. A Status is one
// pointer wide; the OK status allocates nothing. Messages gain context as they
// travel up ("while opening wal: open /x: permission denied") through
// WithContext and the UNICORV_RETURN_IF_ERROR / UNICORV_ASSIGN_OR_RETURN macros.
//
// Identity: a known error is declared once as a static ErrorKind, and the
// Status made from it carries the kind's address. WithContext keeps the kind, so
// callers recognise an error with Is(status, kind) however much context it
// gathered; its text is for people and is never compared.
//
// Thread safety: a Status is an immutable value; copies may be shared freely.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace unicorv::base {

// Canonical codes: choose by what the caller should do next.
enum class Code : int {
  kOk = 0,
  kCancelled = 1,
  kUnknown = 2,
  kInvalidArgument = 3,
  kDeadlineExceeded = 4,
  kNotFound = 5,
  kAlreadyExists = 6,
  kPermissionDenied = 7,
  kResourceExhausted = 8,
  kFailedPrecondition = 9,
  kAborted = 10,
  kOutOfRange = 11,
  kUnimplemented = 12,
  kInternal = 13,
  kUnavailable = 14,
  kDataLoss = 15,
  kUnauthenticated = 16,
};

std::string_view CodeName(Code code);

// The identity of one known error, with the code and message its sentinel
// Status is made of. Declare it static, beside the sentinel:
//   inline constexpr base::ErrorKind kErrCompacted{base::Code::kOutOfRange, "mvcc: ..."};
// Two kinds are the same only when they are the same object.
class ErrorKind {
 public:
  constexpr ErrorKind(Code code, std::string_view message) : code_(code), message_(message) {}
  ErrorKind(const ErrorKind&) = delete;
  ErrorKind& operator=(const ErrorKind&) = delete;

  constexpr Code code() const { return code_; }
  constexpr std::string_view message() const { return message_; }

 private:
  Code code_;
  std::string_view message_;
};

class [[nodiscard]] Status {
 public:
  Status() = default;
  // An error without identity: only its code says what it is.
  Status(Code code, std::string message);
  // The kind's error, with the kind's code and message.
  explicit Status(const ErrorKind& kind);
  // The kind's error with a more precise message (the code is the kind's).
  Status(const ErrorKind& kind, std::string message);

  static Status Ok() { return Status(); }

  bool ok() const { return rep_ == nullptr; }
  Code code() const { return rep_ ? rep_->code : Code::kOk; }
  // The message without the code name; empty for OK.
  const std::string& message() const;
  // "CODE: message", or "OK".
  std::string ToString() const;

  // The kind the error was made from, or null.
  const ErrorKind* kind() const { return rep_ ? rep_->kind : nullptr; }

  // A copy whose message is "context: message", of the same code and kind; OK
  // stays OK.
  Status WithContext(std::string_view context) const;

  // Value equality (code, kind and message), for tests. Production code asks
  // Is(status, kind): a context on the way changes the message, not the kind.
  friend bool operator==(const Status& a, const Status& b) {
    return a.code() == b.code() && a.kind() == b.kind() && a.message() == b.message();
  }

 private:
  struct Rep {
    Code code;
    const ErrorKind* kind;
    std::string message;
  };
  std::shared_ptr<const Rep> rep_;
};

// Whether `status` is the error of `kind` (with or without added context).
inline bool Is(const Status& status, const ErrorKind& kind) { return status.kind() == &kind; }

// The one Status of a kind, made on first use and never destroyed (threads
// still running at exit may return it); for sentinel functions:
//   inline const base::Status& ErrCompacted() { return base::Sentinel<kErrCompacted>(); }
template <const ErrorKind& kKind>
const Status& Sentinel() {
  static const Status& s = *new Status(kKind);
  return s;
}

inline Status OkStatus() { return Status(); }
inline Status InvalidArgument(std::string m) { return Status(Code::kInvalidArgument, std::move(m)); }
inline Status NotFound(std::string m) { return Status(Code::kNotFound, std::move(m)); }
inline Status AlreadyExists(std::string m) { return Status(Code::kAlreadyExists, std::move(m)); }
inline Status FailedPrecondition(std::string m) { return Status(Code::kFailedPrecondition, std::move(m)); }
inline Status OutOfRange(std::string m) { return Status(Code::kOutOfRange, std::move(m)); }
inline Status Internal(std::string m) { return Status(Code::kInternal, std::move(m)); }
inline Status Unavailable(std::string m) { return Status(Code::kUnavailable, std::move(m)); }
inline Status DataLoss(std::string m) { return Status(Code::kDataLoss, std::move(m)); }
inline Status Unimplemented(std::string m) { return Status(Code::kUnimplemented, std::move(m)); }
inline Status PermissionDenied(std::string m) { return Status(Code::kPermissionDenied, std::move(m)); }
inline Status Unauthenticated(std::string m) { return Status(Code::kUnauthenticated, std::move(m)); }
inline Status ResourceExhausted(std::string m) { return Status(Code::kResourceExhausted, std::move(m)); }
inline Status DeadlineExceeded(std::string m) { return Status(Code::kDeadlineExceeded, std::move(m)); }
inline Status Cancelled(std::string m) { return Status(Code::kCancelled, std::move(m)); }
inline Status Aborted(std::string m) { return Status(Code::kAborted, std::move(m)); }
inline Status UnknownError(std::string m) { return Status(Code::kUnknown, std::move(m)); }

// The status of a failed system call: errno's text after `what`.
Status ErrnoStatus(int err, std::string_view what);

// Result<T>: a T or a non-OK Status. Constructing from an OK Status is a bug
// and turns into an Internal error rather than an empty value.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(const T& value) : v_(value) {}
  Result(T&& value) : v_(std::move(value)) {}
  Result(Status status) : v_(std::move(status)) {
    if (std::get<Status>(v_).ok()) v_ = Internal("Result constructed from an OK status");
  }
  template <typename U>
    requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, Status> && !std::is_same_v<std::decay_t<U>, Result>)
  Result(U&& value) : v_(T(std::forward<U>(value))) {}

  bool ok() const { return std::holds_alternative<T>(v_); }
  const Status& status() const& {
    static const Status kOk;
    return ok() ? kOk : std::get<Status>(v_);
  }
  // By value from a temporary, so `UNICORV_RETURN_IF_ERROR(F().status())` and
  // `const auto& s = F().status()` hold the status, not a reference into a
  // Result that is already gone.
  Status status() && { return ok() ? Status() : std::get<Status>(std::move(v_)); }

  // REQUIRES: ok().
  T& value() & { return std::get<T>(v_); }
  const T& value() const& { return std::get<T>(v_); }
  T&& value() && { return std::get<T>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Status> v_;
};

}  // namespace unicorv::base

#define UNICORV_STATUS_CONCAT_INNER(a, b) a##b
#define UNICORV_STATUS_CONCAT(a, b) UNICORV_STATUS_CONCAT_INNER(a, b)

// Returns the status of `expr` (a Status or Result) from the enclosing function
// when it is not OK.
#define UNICORV_RETURN_IF_ERROR(expr)                                            \
  do {                                                                           \
    auto&& unicorv_status_ = (expr);                                             \
    if (!unicorv_status_.ok()) return ::unicorv::base::StatusOf(unicorv_status_); \
  } while (0)

// UNICORV_ASSIGN_OR_RETURN(auto x, MakeX()); declares x from the Result's value,
// or returns its status.
#define UNICORV_ASSIGN_OR_RETURN(lhs, expr) \
  UNICORV_ASSIGN_OR_RETURN_IMPL(UNICORV_STATUS_CONCAT(unicorv_result_, __LINE__), lhs, expr)
#define UNICORV_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr) \
  auto tmp = (expr);                                  \
  if (!tmp.ok()) return tmp.status();                 \
  lhs = std::move(tmp).value()

namespace unicorv::base {
inline const Status& StatusOf(const Status& s) { return s; }
template <typename T>
const Status& StatusOf(const Result<T>& r) { return r.status(); }
}  // namespace unicorv::base
