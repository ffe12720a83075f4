// The error values of the Cistern engine. Each is one shared Status with a
// fixed message; callers compare by value (code and message), e.g.
//   if (s == cistern::BucketExistsError()) ...
//
// Thread safety: the values are immutable and may be used from any thread.
#pragma once

#include "base/status.h"

namespace unicorv::hoard::cistern {

// Beginning a transaction on a closed handle.
const base::Status& DatabaseNotOpenError();  // "database not open"
// Meta record checks (the file is not a database, of another version, damaged).
const base::Status& InvalidDatabaseError();   // "invalid database"
const base::Status& VersionMismatchError();   // "version mismatch"
const base::Status& ChecksumError();          // "checksum error"
// The file lock was not obtained within Options::Timeout.
const base::Status& LockTimeoutError();       // "timeout"
// Beginning a write transaction on a read-only handle.
const base::Status& ReadOnlyDatabaseError();  // "database is in read-only mode"
const base::Status& TxClosedError();          // "tx closed"
const base::Status& TxNotWritableError();     // "tx not writable"
const base::Status& BucketNotFoundError();    // "bucket not found"
const base::Status& BucketExistsError();      // "bucket already exists"
const base::Status& BucketNameRequiredError();  // "bucket name required"
const base::Status& KeyRequiredError();       // "key required"
const base::Status& KeyTooLargeError();       // "key too large"
const base::Status& ValueTooLargeError();     // "value too large"
const base::Status& IncompatibleValueError(); // "incompatible value"

// Limits of Bucket::Put.
inline constexpr size_t kMaxKeySize = 32768;
inline constexpr size_t kMaxValueSize = (size_t{1} << 31) - 2;

}  // namespace unicorv::hoard::cistern
