// A scripted Raft side for the transport's tests.
#pragma once

#include <mutex>
#include <set>
#include <vector>

#include "base/mutex.h"
#include "hoard/rafthttp/raft.h"

namespace unicorv::hoard::rafthttp {

class FakeRaft : public Raft {
 public:
  // A removed sender is refused before the scripted error is considered. Refused messages are
  // neither recorded nor do they wake a waiter, so Received holds only what was accepted.
  base::Status Process(std::stop_token, const raft::raftpb::Message& m) override {
    base::MutexLock lock(mu_);
    if (removed_.count(m.From)) return ErrProcessFromRemovedMember();
    if (!process_error_.ok()) return process_error_;
    received_.push_back(m);
    cv_.NotifyAll();
    return base::OkStatus();
  }
  bool IsIDRemoved(uint64_t id) override {
    base::MutexLock lock(mu_);
    return removed_.count(id) > 0;
  }
  void ReportUnreachable(uint64_t id) override {
    base::MutexLock lock(mu_);
    unreachable_.push_back(id);
    cv_.NotifyAll();
  }
  void ReportSnapshot(uint64_t id, SnapshotStatus s) override {
    base::MutexLock lock(mu_);
    snapshots_.emplace_back(id, s);
    cv_.NotifyAll();
  }

  void Remove(uint64_t id) {
    base::MutexLock lock(mu_);
    removed_.insert(id);
  }
  // The error stays in force for every later Process call until another status is set; an OK
  // status makes messages accepted again.
  void SetProcessError(base::Status st) {
    base::MutexLock lock(mu_);
    process_error_ = std::move(st);
  }
  // Returns a copy made under the lock, so the caller can examine it while the transport goes on
  // delivering.
  std::vector<raft::raftpb::Message> Received() {
    base::MutexLock lock(mu_);
    return received_;
  }
  std::vector<uint64_t> Unreachable() {
    base::MutexLock lock(mu_);
    return unreachable_;
  }
  // Waits (bounded, so a broken transport fails the test instead of hanging
  // it) until `pred` holds over the recorded calls.
  template <typename Pred>
  bool WaitFor(Pred pred) {
    base::MutexLock lock(mu_);
    // pred runs with mu_ held, so it must read through the _locked accessors; Received or
    // Unreachable would lock mu_ a second time. False means the time ran out with pred still
    // unmet.
    return cv_.WaitFor(lock, std::chrono::seconds(20), [&] { return pred(*this); });
  }
  // These accessors take no lock and return references into the live vectors, so use them only
  // inside a WaitFor predicate.
  const std::vector<raft::raftpb::Message>& received_locked() const { return received_; }
  const std::vector<uint64_t>& unreachable_locked() const { return unreachable_; }
  const std::vector<std::pair<uint64_t, SnapshotStatus>>& snapshots_locked() const { return snapshots_; }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::set<uint64_t> removed_;
  base::Status process_error_;
  std::vector<raft::raftpb::Message> received_;
  std::vector<uint64_t> unreachable_;
  std::vector<std::pair<uint64_t, SnapshotStatus>> snapshots_;
};

}  // namespace unicorv::hoard::rafthttp
