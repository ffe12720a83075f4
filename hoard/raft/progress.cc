/*
 * Implements the ring-buffer window of in-flight appends and the three-state flow control for one
 * member. Each Become call goes through ResetState, which empties the window and clears the pause,
 * and then sets its own fields. IsPaused reads those fields according to the state to say whether
 * sending must wait.
 */
#include "hoard/raft/progress.h"

#include <fmt/format.h>

#include <algorithm>

#include "hoard/raft/logger.h"

namespace unicorv::hoard::raft {

std::string ToString(ProgressStateType s) {
  switch (s) {
    case ProgressStateProbe: return "ProgressStateProbe";
    case ProgressStateReplicate: return "ProgressStateReplicate";
    case ProgressStateSnapshot: return "ProgressStateSnapshot";
  }
  return std::to_string(static_cast<int>(s));
}

void Inflights::Add(uint64_t inflight) {
  if (Full()) GetLogger()->Panic("cannot add into a full inflights");
  int next = start_ + count_;
  if (next >= size_) next -= size_;
  // next is at most the current buffer length, so one growth step makes room; with capacity 5 the
  // lengths run 1, 2, 4, 5.
  if (static_cast<size_t>(next) >= buffer_.size()) GrowBuf();
  buffer_[static_cast<size_t>(next)] = inflight;
  ++count_;
}

void Inflights::GrowBuf() {
  size_t n = buffer_.empty() ? 1 : buffer_.size() * 2;
  n = std::min(n, static_cast<size_t>(size_));
  buffer_.resize(n);
}

// Records must be added in ascending order, as the scan stops at the first one above to. Holding
// 5, 6, 7, FreeTo(6) drops two and leaves 7.
void Inflights::FreeTo(uint64_t to) {
  if (count_ == 0 || to < buffer_[static_cast<size_t>(start_)]) return;
  int idx = start_;
  int i = 0;
  for (; i < count_; ++i) {
    if (to < buffer_[static_cast<size_t>(idx)]) break;
    if (++idx >= size_) idx -= size_;
  }
  count_ -= i;
  start_ = count_ == 0 ? 0 : idx;
}

void Inflights::FreeFirstOne() {
  if (count_ > 0) FreeTo(buffer_[static_cast<size_t>(start_)]);
}

void Progress::ResetState(ProgressStateType state) {
  Paused = false;
  PendingSnapshot = 0;
  State = state;
  ins.Reset();
}

void Progress::BecomeProbe() {
  if (State == ProgressStateSnapshot) {
    // ResetState zeroes PendingSnapshot, so it is saved first. With Match 3 and a pending snapshot
    // at 10, probing starts at 11.
    uint64_t pending = PendingSnapshot;
    ResetState(ProgressStateProbe);
    Next = std::max(Match + 1, pending + 1);
  } else {
    ResetState(ProgressStateProbe);
    Next = Match + 1;
  }
}

void Progress::BecomeReplicate() {
  ResetState(ProgressStateReplicate);
  Next = Match + 1;
}

void Progress::BecomeSnapshot(uint64_t snapshoti) {
  ResetState(ProgressStateSnapshot);
  PendingSnapshot = snapshoti;
}

bool Progress::MaybeUpdate(uint64_t n) {
  bool updated = false;
  if (Match < n) {
    Match = n;
    updated = true;
    Resume();
  }
  if (Next < n + 1) Next = n + 1;
  return updated;
}

bool Progress::MaybeDecrTo(uint64_t rejected, uint64_t last) {
  if (State == ProgressStateReplicate) {
    if (rejected <= Match) return false;
    Next = Match + 1;
    return true;
  }
  if (Next - 1 != rejected) return false;
  // With rejected 7 and last 3, Next becomes min(7, 4) = 4, which skips the indexes the follower
  // does not have.
  Next = std::min(rejected, last + 1);
  if (Next < 1) Next = 1;
  Resume();
  return true;
}

bool Progress::IsPaused() const {
  switch (State) {
    case ProgressStateProbe: return Paused;
    case ProgressStateReplicate: return ins.Full();
    case ProgressStateSnapshot: return true;
  }
  GetLogger()->Panic("unexpected state");
}

std::string Progress::String() const {
  return fmt::format("next = {}, match = {}, state = {}, waiting = {}, pendingSnapshot = {}", Next,
                     Match, ToString(State), IsPaused(), PendingSnapshot);
}

}  // namespace unicorv::hoard::raft
