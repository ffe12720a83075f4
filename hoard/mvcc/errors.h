// Error values of the key space. Callers recognise them by kind:
// base::Is(status, kErrCompacted), which holds through added context.
#pragma once

#include "base/status.h"

namespace unicorv::hoard::mvcc {

// Gives the failures of the key space one fixed kind apiece, paired with an accessor that returns
// by reference a status built from that kind, so a caller returns it without composing a message.
// Some kinds share a code, so the code alone does not tell them apart.
inline constexpr base::ErrorKind kErrRevisionNotFound{base::Code::kNotFound, "mvcc: revision not found"};
inline const base::Status& ErrRevisionNotFound() { return base::Sentinel<kErrRevisionNotFound>(); }
inline constexpr base::ErrorKind kErrTxnIDMismatch{base::Code::kFailedPrecondition, "mvcc: txn id mismatch"};
inline const base::Status& ErrTxnIDMismatch() { return base::Sentinel<kErrTxnIDMismatch>(); }
inline constexpr base::ErrorKind kErrCompacted{base::Code::kOutOfRange, "mvcc: required revision has been compacted"};
inline const base::Status& ErrCompacted() { return base::Sentinel<kErrCompacted>(); }
// Shares its code with kErrCompacted but lies on the other side: with the store at revision 5 and
// no transaction open, a read at 6 gets this one.
inline constexpr base::ErrorKind kErrFutureRev{base::Code::kOutOfRange, "mvcc: required revision is a future revision"};
inline const base::Status& ErrFutureRev() { return base::Sentinel<kErrFutureRev>(); }
inline constexpr base::ErrorKind kErrWatcherCanceled{base::Code::kCancelled, "mvcc: watcher is canceled"};
inline const base::Status& ErrWatcherCanceled() { return base::Sentinel<kErrWatcherCanceled>(); }
inline constexpr base::ErrorKind kErrWatcherNotFound{base::Code::kNotFound, "mvcc: watcher does not exist"};
inline const base::Status& ErrWatcherNotFound() { return base::Sentinel<kErrWatcherNotFound>(); }

}  // namespace unicorv::hoard::mvcc
