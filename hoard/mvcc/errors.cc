/*
 * Builds each status once, on the first call of its function, and returns a reference to that same
 * object from then on.
 */
#include "hoard/mvcc/errors.h"

namespace unicorv::hoard::mvcc {

const base::Status& ErrRevisionNotFound() {
  static const base::Status s = base::NotFound("mvcc: revision not found");
  return s;
}
const base::Status& ErrTxnIDMismatch() {
  static const base::Status s = base::FailedPrecondition("mvcc: txn id mismatch");
  return s;
}
// Shares the OutOfRange code with ErrFutureRev, so the code alone cannot tell the two apart; the
// message does.
const base::Status& ErrCompacted() {
  static const base::Status s = base::OutOfRange("mvcc: required revision has been compacted");
  return s;
}
const base::Status& ErrFutureRev() {
  static const base::Status s = base::OutOfRange("mvcc: required revision is a future revision");
  return s;
}
const base::Status& ErrWatcherCanceled() {
  static const base::Status s = base::Cancelled("mvcc: watcher is canceled");
  return s;
}
const base::Status& ErrWatcherNotFound() {
  static const base::Status s = base::NotFound("mvcc: watcher does not exist");
  return s;
}

}  // namespace unicorv::hoard::mvcc
