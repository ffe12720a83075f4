// What the stages of a write (proposer, Raft driver, applier host) share
// inside the server: the waits of the proposals, the progress figures, the
// leader, the read states, the storage fault and the backend in use; the
// batch the driver hands to the applier host; and what they ask of the
// server around them.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <variant>
#include <vector>

#include "base/mutex.h"
#include "base/status.h"
#include "hoard/hoardserver/apply.h"
#include "hoard/hoardserver/config.h"
#include "hoard/hoardserver/v2_apply.h"
#include "hoard/mvcc/backend/backend.h"
#include "hoard/pkg/fileutil/fs.h"
#include "hoard/pkg/wait/wait.h"
#include "hoard/raft/node.h"
#include "hoard/snap/snapshotter.h"

namespace unicorv::hoard::hoardserver {

// What the apply hands to the waiter of a proposal: a version-3 entry's
// result, a version-2 request's answer, or the error that refused it.
using Applied = std::variant<base::Status, ApplyResult, V2Response>;

// Entries kept in memory below each snapshot, for followers a little behind.
inline constexpr uint64_t kCatchUpEntries = 5000;
// Where the log is compacted after a snapshot at `index`.
inline constexpr uint64_t CompactionPoint(uint64_t index) {
  return index <= kCatchUpEntries ? 1 : index - kCatchUpEntries;
}
// Answers up to this many are delivered on the apply worker when nothing is
// queued for the answer workers, and make one answer worker's share.
inline constexpr size_t kInlineAnswers = 4;
inline constexpr size_t kAnswerWorkers = 4;
// A batch of at most this many entries is applied on the Raft loop, right
// after its log write, when the apply worker has nothing to do: waking the
// worker would cost a lone proposer more than the apply itself.
inline constexpr size_t kInlineApplyEntries = 4;

// A Ready's committed part, from the Raft driver to the applier host.
struct ApplyBatch {
  std::vector<raft::Entry> entries;
  raft::raftpb::Snapshot snapshot;
  pkg::wait::Notifier<> raft_done;  // the log write ended
  bool persisted = false;  // it succeeded (set before raft_done)
};

// The backend in use. A received snapshot's apply replaces it; the replaced
// ones stay, closed, for callers that still hold a pointer to one.
class BackendSlot {
 public:
  mvcc::backend::Backend* Get() {
    base::ReaderLock lock(mu_);
    return be_.get();
  }
  // Puts `be` in place and answers the one it replaced.
  std::unique_ptr<mvcc::backend::Backend> Swap(std::unique_ptr<mvcc::backend::Backend> be) {
    base::WriterLock lock(mu_);
    std::swap(be, be_);
    return be;
  }
  void Retire(std::unique_ptr<mvcc::backend::Backend> be) {
    base::WriterLock lock(mu_);
    retired_.push_back(std::move(be));
  }

 private:
  base::SharedMutex mu_;
  std::unique_ptr<mvcc::backend::Backend> be_ GUARDED_BY(mu_);
  std::vector<std::unique_ptr<mvcc::backend::Backend>> retired_ GUARDED_BY(mu_);
};

// The state the stages read and move on. Each field says who writes it.
struct Shared {
  pkg::wait::List<Applied> w;  // proposals by ID: registered by the proposer, triggered by the apply
  pkg::wait::TimeList apply_wait;  // applied-index waits, moved on by the apply
  std::atomic<uint64_t> consist_index{0};  // the apply's
  std::atomic<uint64_t> applied_index{0};  // the apply's
  std::atomic<uint64_t> committed_index{0};  // the Raft driver's
  std::atomic<uint64_t> index{0}, term{0};  // of the last applied entry
  // The leader, the Raft driver's. The lock only orders its change against
  // lead_cv's waiters, so that none misses a wake-up.
  std::atomic<uint64_t> lead{0};
  base::Mutex lead_mu;
  base::CondVar lead_cv;
  std::atomic<uint64_t> raft_term{0};  // the Raft driver's, from its hard state
  // When this member last saw a new leader (server clock, nanoseconds since
  // the epoch; 0: never). The Raft driver's.
  std::atomic<int64_t> leader_seen_ns{0};
  // The term in which this member, the cluster's only voter and its leader,
  // applied its own first entry (so every entry committed before is applied
  // too); 0 until then and after a membership change or a snapshot. The
  // apply's.
  std::atomic<uint64_t> lone_leader_term{0};
  // The newest read state, from the Raft driver to the read loop.
  base::Mutex read_state_mu;
  base::CondVar read_state_cv;
  std::optional<raft::ReadState> read_state GUARDED_BY(read_state_mu);
  // The first storage fault (HoardServer::OnStorageFault sets it).
  mutable base::Mutex fault_mu;
  base::Status fault GUARDED_BY(fault_mu);
  std::atomic<bool> faulted{false};
  BackendSlot backend;

  bool Faulted() const { return faulted.load(); }
  // Whether member `self` leads a cluster it is the only voter of, in the
  // term it applied its own first entry in: no other member can commit, and
  // every write it answered is applied, so its applied state is a read point
  // that needs no round through Raft.
  bool LoneLeader(uint64_t self) const {
    uint64_t t = lone_leader_term.load();
    return t != 0 && t == raft_term.load() && lead.load() == self;
  }
  base::Status StorageFault() const {
    base::MutexLock lock(fault_mu);
    return fault;
  }
};

// What the stages ask of the server that composes them.
class StageHost {
 public:
  virtual ~StageHost() = default;
  // Runs f on a thread the server joins at its stop; false once stopping.
  virtual bool GoAttach(std::function<void(std::stop_token)> f) = 0;
  // Records the first storage fault: writes and read points are refused
  // with it from now on. `stop`: continuing is unsafe, the server stops.
  virtual void OnStorageFault(const base::Status& st, bool stop) = 0;
  // This member is out of the cluster: it stops serving, for good.
  virtual void OnRemoved(const base::Status& why) = 0;
  // Hands a backend's commit faults and held commits to the server.
  virtual void WatchBackend(mvcc::backend::Backend& be) = 0;
  // A new leader's first entry was applied: the cluster version is decided now.
  virtual void ForceVersionCheck() = 0;
};

// Moves the database received for the snapshot of `index` into the
// backend's place, if there is one; answers whether there was (a snapshot
// directory that cannot be read is an error). The apply's,
// and the bootstrap's for a stop between saving and applying a snapshot.
base::Result<bool> MoveInSnapshotDB(const ServerConfig& cfg, pkg::fileutil::FileSystem& fs,
                                    mvcc::backend::EngineEnv& env, snap::Snapshotter& snapshotter, uint64_t index);

}  // namespace unicorv::hoard::hoardserver
