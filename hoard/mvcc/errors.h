// Error values of the key space. Callers compare them with ==: each has a
// fixed code and message.
#pragma once

#include "base/status.h"

namespace unicorv::hoard::mvcc {

const base::Status& ErrRevisionNotFound();  // "mvcc: revision not found"
const base::Status& ErrTxnIDMismatch();     // "mvcc: txn id mismatch"
const base::Status& ErrCompacted();         // "mvcc: required revision has been compacted"
const base::Status& ErrFutureRev();         // "mvcc: required revision is a future revision"
const base::Status& ErrWatcherCanceled();   // "mvcc: watcher is canceled"
const base::Status& ErrWatcherNotFound();   // "mvcc: watcher does not exist"

}  // namespace unicorv::hoard::mvcc
