/*
 * Builds, prints and recognizes the storage layer's errors. The constructors wrap an immutable,
 * shared value in an Error, and the predicates look that value up again by its type, and for a
 * StorageError by its code as well. Two tables translate a StorageError code, one into words and
 * one into the general status code, so a new code needs an entry in both besides its constructor
 * and predicate.
 */
#include "server/storage/errors.h"

#include <fmt/format.h>

#include <memory>

namespace unicorv::server::storage {

namespace field = machinery::util::validation::field;

std::string_view CodeMessage(int code) {
  switch (code) {
    case kCodeKeyNotFound: return "key not found";
    case kCodeKeyExists: return "key exists";
    case kCodeResourceVersionConflicts: return "resource version conflicts";
    case kCodeInvalidObject: return "invalid object";
    case kCodeUnreachable: return "server unreachable";
    // An unknown code is no failure: the text is then printed with an empty message.
    default: return "";
  }
}

std::string StorageError::Text() const {
  return fmt::format("StorageError: {}, Code: {}, Key: {}, ResourceVersion: {}, AdditionalErrorMsg: {}",
                     CodeMessage(Code), Code, Key, ResourceVersion, AdditionalErrorMsg);
}

// This is the lossy view for callers that know only plain statuses. A version conflict becomes
// kAborted and an invalid object kFailedPrecondition, while an unknown code gives kUnknown.
base::Code StorageError::code() const {
  switch (Code) {
    case kCodeKeyNotFound: return base::Code::kNotFound;
    case kCodeKeyExists: return base::Code::kAlreadyExists;
    case kCodeResourceVersionConflicts: return base::Code::kAborted;
    case kCodeInvalidObject: return base::Code::kFailedPrecondition;
    case kCodeUnreachable: return base::Code::kUnavailable;
    default: return base::Code::kUnknown;
  }
}

namespace {
Error Make(int code, std::string key, int64_t rv, std::string msg = "") {
  return Error(std::make_shared<const StorageError>(code, std::move(key), rv, std::move(msg)));
}
bool HasCode(const Error& err, int code) {
  // As gives null for no error and for errors of another type, so every predicate built on this
  // answers false for them.
  const auto* e = err.As<StorageError>();
  return e != nullptr && e->Code == code;
}
}  // namespace

Error NewKeyNotFoundError(std::string key, int64_t rv) { return Make(kCodeKeyNotFound, std::move(key), rv); }
Error NewKeyExistsError(std::string key, int64_t rv) { return Make(kCodeKeyExists, std::move(key), rv); }
Error NewResourceVersionConflictsError(std::string key, int64_t rv) {
  return Make(kCodeResourceVersionConflicts, std::move(key), rv);
}
Error NewUnreachableError(std::string key, int64_t rv) { return Make(kCodeUnreachable, std::move(key), rv); }
// No resource version is at hand when an object is refused, so it is stored as 0, which stands for
// unknown.
Error NewInvalidObjError(std::string key, std::string msg) {
  return Make(kCodeInvalidObject, std::move(key), 0, std::move(msg));
}

bool IsKeyNotFound(const Error& err) { return HasCode(err, kCodeKeyNotFound); }
bool IsKeyExists(const Error& err) { return HasCode(err, kCodeKeyExists); }
bool IsResourceVersionConflict(const Error& err) { return HasCode(err, kCodeResourceVersionConflicts); }
bool IsInvalidObject(const Error& err) { return HasCode(err, kCodeInvalidObject); }
bool IsServerUnreachable(const Error& err) { return HasCode(err, kCodeUnreachable); }

std::string InvalidError::Text() const { return field::ToAggregate(Errs).Text(); }

Error NewInvalidError(field::ErrorList errs) {
  return Error(std::make_shared<const InvalidError>(std::move(errs)));
}
Error NewInternalError(std::string reason) {
  return Error(std::make_shared<const InternalError>(std::move(reason)));
}

bool IsInvalidError(const Error& err) { return err.As<InvalidError>() != nullptr; }
bool IsInternalError(const Error& err) { return err.As<InternalError>() != nullptr; }

// This error is a plain status of its own kind and not a StorageError, so none of the code
// predicates above recognize it. Both sizes go into the text so that the writer can see by how
// much the object is over.
Error NewRequestTooLargeError(size_t stored_bytes, size_t limit) {
  return base::Status(kErrRequestTooLarge,
                      fmt::format("the object is too large for the store: its stored form alone is {} bytes, and "
                                  "a store request may hold at most {} bytes",
                                  stored_bytes, limit));
}

}  // namespace unicorv::server::storage
