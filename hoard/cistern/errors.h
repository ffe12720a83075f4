// The error values of the Cistern engine. Each is one shared Status made from
// its kind; callers recognise it by kind, e.g.
//   if (base::Is(s, cistern::kBucketExistsError)) ...
//
// Thread safety: the values are immutable and may be used from any thread.
#pragma once

#include "base/status.h"

namespace unicorv::hoard::cistern {

// Beginning a transaction on a closed handle.
inline constexpr base::ErrorKind kDatabaseNotOpenError{base::Code::kFailedPrecondition, "database not open"};
inline const base::Status& DatabaseNotOpenError() { return base::Sentinel<kDatabaseNotOpenError>(); }
// Meta record checks (the file is not a database, of another version, damaged).
inline constexpr base::ErrorKind kInvalidDatabaseError{base::Code::kDataLoss, "invalid database"};
inline const base::Status& InvalidDatabaseError() { return base::Sentinel<kInvalidDatabaseError>(); }
inline constexpr base::ErrorKind kVersionMismatchError{base::Code::kFailedPrecondition, "version mismatch"};
inline const base::Status& VersionMismatchError() { return base::Sentinel<kVersionMismatchError>(); }
inline constexpr base::ErrorKind kChecksumError{base::Code::kDataLoss, "checksum error"};
inline const base::Status& ChecksumError() { return base::Sentinel<kChecksumError>(); }
// The file lock was not obtained within Options::Timeout.
inline constexpr base::ErrorKind kLockTimeoutError{base::Code::kDeadlineExceeded, "timeout"};
inline const base::Status& LockTimeoutError() { return base::Sentinel<kLockTimeoutError>(); }
// Beginning a write transaction on a read-only handle.
inline constexpr base::ErrorKind kReadOnlyDatabaseError{base::Code::kFailedPrecondition,
    "database is in read-only mode"};
inline const base::Status& ReadOnlyDatabaseError() { return base::Sentinel<kReadOnlyDatabaseError>(); }
inline constexpr base::ErrorKind kTxClosedError{base::Code::kFailedPrecondition, "tx closed"};
inline const base::Status& TxClosedError() { return base::Sentinel<kTxClosedError>(); }
inline constexpr base::ErrorKind kTxNotWritableError{base::Code::kFailedPrecondition, "tx not writable"};
inline const base::Status& TxNotWritableError() { return base::Sentinel<kTxNotWritableError>(); }
inline constexpr base::ErrorKind kBucketNotFoundError{base::Code::kNotFound, "bucket not found"};
inline const base::Status& BucketNotFoundError() { return base::Sentinel<kBucketNotFoundError>(); }
inline constexpr base::ErrorKind kBucketExistsError{base::Code::kAlreadyExists, "bucket already exists"};
inline const base::Status& BucketExistsError() { return base::Sentinel<kBucketExistsError>(); }
inline constexpr base::ErrorKind kBucketNameRequiredError{base::Code::kInvalidArgument, "bucket name required"};
inline const base::Status& BucketNameRequiredError() { return base::Sentinel<kBucketNameRequiredError>(); }
inline constexpr base::ErrorKind kKeyRequiredError{base::Code::kInvalidArgument, "key required"};
inline const base::Status& KeyRequiredError() { return base::Sentinel<kKeyRequiredError>(); }
inline constexpr base::ErrorKind kKeyTooLargeError{base::Code::kInvalidArgument, "key too large"};
inline const base::Status& KeyTooLargeError() { return base::Sentinel<kKeyTooLargeError>(); }
inline constexpr base::ErrorKind kValueTooLargeError{base::Code::kInvalidArgument, "value too large"};
inline const base::Status& ValueTooLargeError() { return base::Sentinel<kValueTooLargeError>(); }
inline constexpr base::ErrorKind kIncompatibleValueError{base::Code::kInvalidArgument, "incompatible value"};
inline const base::Status& IncompatibleValueError() { return base::Sentinel<kIncompatibleValueError>(); }

// Limits of Bucket::Put.
inline constexpr size_t kMaxKeySize = 32768;
inline constexpr size_t kMaxValueSize = (size_t{1} << 31) - 2;

}  // namespace unicorv::hoard::cistern
