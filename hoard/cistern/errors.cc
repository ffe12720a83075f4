#include "hoard/cistern/errors.h"

namespace unicorv::hoard::cistern {

#define CISTERN_ERROR(name, code, text)          \
  const base::Status& name() {                   \
    static const base::Status s(base::Code::code, text); \
    return s;                                    \
  }

CISTERN_ERROR(DatabaseNotOpenError, kFailedPrecondition, "database not open")
CISTERN_ERROR(InvalidDatabaseError, kDataLoss, "invalid database")
CISTERN_ERROR(VersionMismatchError, kFailedPrecondition, "version mismatch")
CISTERN_ERROR(ChecksumError, kDataLoss, "checksum error")
CISTERN_ERROR(LockTimeoutError, kDeadlineExceeded, "timeout")
CISTERN_ERROR(ReadOnlyDatabaseError, kFailedPrecondition, "database is in read-only mode")
CISTERN_ERROR(TxClosedError, kFailedPrecondition, "tx closed")
CISTERN_ERROR(TxNotWritableError, kFailedPrecondition, "tx not writable")
CISTERN_ERROR(BucketNotFoundError, kNotFound, "bucket not found")
CISTERN_ERROR(BucketExistsError, kAlreadyExists, "bucket already exists")
CISTERN_ERROR(BucketNameRequiredError, kInvalidArgument, "bucket name required")
CISTERN_ERROR(KeyRequiredError, kInvalidArgument, "key required")
CISTERN_ERROR(KeyTooLargeError, kInvalidArgument, "key too large")
CISTERN_ERROR(ValueTooLargeError, kInvalidArgument, "value too large")
CISTERN_ERROR(IncompatibleValueError, kInvalidArgument, "incompatible value")

#undef CISTERN_ERROR

}  // namespace unicorv::hoard::cistern
