// The leader's view of one member (Progress) and the window of its in-flight
// append messages (Inflights).
//
// Thread safety: none; owned by the state machine on the node's thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace unicorv::hoard::raft {

enum ProgressStateType : int {
  ProgressStateProbe = 0,
  ProgressStateReplicate = 1,
  ProgressStateSnapshot = 2,
};

std::string ToString(ProgressStateType s);

// A ring buffer of the last indexes of unanswered appends; the buffer grows
// on demand up to its capacity, so an idle follower costs nothing.
class Inflights {
 public:
  explicit Inflights(int size) : size_(size) {}

  // REQUIRES: !Full().
  void Add(uint64_t inflight);
  // Frees every record up to and including `to`.
  void FreeTo(uint64_t to);
  void FreeFirstOne();
  bool Full() const { return count_ == size_; }
  void Reset() {
    count_ = 0;
    start_ = 0;
  }

  int count() const { return count_; }
  int start() const { return start_; }
  int size() const { return size_; }
  size_t buffer_length() const { return buffer_.size(); }

 private:
  void GrowBuf();

  int start_ = 0;
  int count_ = 0;
  int size_;
  std::vector<uint64_t> buffer_;
};

struct Progress {
  uint64_t Match = 0;
  uint64_t Next = 0;
  ProgressStateType State = ProgressStateProbe;
  bool Paused = false;
  uint64_t PendingSnapshot = 0;
  bool RecentActive = false;
  Inflights ins{1};

  Progress() = default;
  Progress(uint64_t match, uint64_t next, int max_inflight)
      : Match(match), Next(next), ins(max_inflight) {}

  void ResetState(ProgressStateType state);
  void BecomeProbe();
  void BecomeReplicate();
  void BecomeSnapshot(uint64_t snapshoti);
  bool MaybeUpdate(uint64_t n);
  void OptimisticUpdate(uint64_t n) { Next = n + 1; }
  bool MaybeDecrTo(uint64_t rejected, uint64_t last);
  void Pause() { Paused = true; }
  void Resume() { Paused = false; }
  void SnapshotFailure() { PendingSnapshot = 0; }
  bool NeedSnapshotAbort() const { return State == ProgressStateSnapshot && Match >= PendingSnapshot; }
  bool IsPaused() const;
  std::string String() const;
};

}  // namespace unicorv::hoard::raft
