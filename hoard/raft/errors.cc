/*
 * Builds each error status on the first call of its function, in a function-local static, and
 * returns a reference to that one object from then on. C++ makes such initialization thread-safe,
 * and it does not depend on the order in which translation units are initialized.
 */
#include "hoard/raft/errors.h"

namespace unicorv::hoard::raft {

const base::Status& ErrCompacted() {
  static const base::Status s = base::OutOfRange("requested index is unavailable due to compaction");
  return s;
}
const base::Status& ErrSnapshotOutOfDate() {
  static const base::Status s =
      base::FailedPrecondition("requested index is older than the existing snapshot");
  return s;
}
const base::Status& ErrEntryUnavailable() {
  static const base::Status s = base::OutOfRange("requested entry at index is unavailable");
  return s;
}
const base::Status& ErrSnapshotNotReady() {
  static const base::Status s = base::Unavailable("snapshot is temporarily unavailable");
  return s;
}
const base::Status& ErrNodeStopped() {
  static const base::Status s = base::Cancelled("raft: stopped");
  return s;
}
const base::Status& ErrProposalDropped() {
  static const base::Status s = base::Unavailable("raft proposal dropped");
  return s;
}

}  // namespace unicorv::hoard::raft
