// The errors of the storage layer. Backends report conditions of keys as a
// StorageError with one of the codes below, a malformed watch version as an
// InvalidError and a value that cannot be transformed (or an object without
// metadata under preconditions) as an InternalError; every other error (the
// store client's, the request context's, the codec's) passes through
// unchanged. All three travel as util::errors::Error values; the registry
// turns them into API status errors.
//
// Tell them apart with the Is... tests and Error::As<T>(), never by text.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "machinery/util/errors/errors.h"
#include "machinery/util/validation/field/field.h"

namespace unicorv::server::storage {

using Error = ::unicorv::machinery::util::errors::Error;

inline constexpr int kCodeKeyNotFound = 1;
inline constexpr int kCodeKeyExists = 2;
inline constexpr int kCodeResourceVersionConflicts = 3;
inline constexpr int kCodeInvalidObject = 4;
inline constexpr int kCodeUnreachable = 5;

// "key not found", "key exists", ...; "" for a code outside the table.
std::string_view CodeMessage(int code);

class StorageError final : public machinery::util::errors::ErrorValue {
 public:
  StorageError(int code, std::string key, int64_t rv, std::string additional = "")
      : Code(code), Key(std::move(key)), ResourceVersion(rv), AdditionalErrorMsg(std::move(additional)) {}
  // "StorageError: <message>, Code: <code>, Key: <key>, ResourceVersion: <rv>,
  // AdditionalErrorMsg: <msg>".
  std::string Text() const override;
  base::Code code() const override;

  int Code;
  std::string Key;        // as the backend saw it (the version-3 store: with its prefix)
  int64_t ResourceVersion;  // 0 when unknown
  std::string AdditionalErrorMsg;
};

Error NewKeyNotFoundError(std::string key, int64_t rv);
Error NewKeyExistsError(std::string key, int64_t rv);
Error NewResourceVersionConflictsError(std::string key, int64_t rv);
Error NewUnreachableError(std::string key, int64_t rv);
Error NewInvalidObjError(std::string key, std::string msg);

// True only for a StorageError of that code.
bool IsKeyNotFound(const Error& err);
bool IsKeyExists(const Error& err);
bool IsResourceVersionConflict(const Error& err);
bool IsInvalidObject(const Error& err);
bool IsServerUnreachable(const Error& err);

// A malformed watch resource version. Errs is never empty.
class InvalidError final : public machinery::util::errors::ErrorValue {
 public:
  explicit InvalidError(machinery::util::validation::field::ErrorList errs) : Errs(std::move(errs)) {}
  // The aggregate text of Errs.
  std::string Text() const override;
  base::Code code() const override { return base::Code::kInvalidArgument; }

  machinery::util::validation::field::ErrorList Errs;
};
Error NewInvalidError(machinery::util::validation::field::ErrorList errs);

// A value that cannot be transformed to or from its stored form, or an object
// whose preconditions cannot be tested.
class InternalError final : public machinery::util::errors::ErrorValue {
 public:
  explicit InternalError(std::string reason) : Reason(std::move(reason)) {}
  std::string Text() const override { return Reason; }
  base::Code code() const override { return base::Code::kInternal; }

  std::string Reason;
};
Error NewInternalError(std::string reason);
// The InternalError whose Reason is `format` filled with `args`.
template <typename... Args>
Error NewInternalErrorf(fmt::format_string<Args...> format, Args&&... args) {
  return NewInternalError(fmt::format(format, std::forward<Args>(args)...));
}

bool IsInvalidError(const Error& err);
bool IsInternalError(const Error& err);

// A write whose stored form is larger than the store accepts: the client's
// object, not a fault of the server.
inline constexpr base::ErrorKind kErrRequestTooLarge{base::Code::kResourceExhausted,
                                                     "the object is too large for the store"};
Error NewRequestTooLargeError(size_t stored_bytes, size_t limit);

}  // namespace unicorv::server::storage
