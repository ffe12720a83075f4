// The Raft node: the library's face to the application. Operations hand off to
// the run loop (a thread of its own), or a caller that finds the node idle does
// the loop's work itself: one runner at a time touches the state machine.
//
// The application takes batches from Ready on one thread and acknowledges
// each with Advance. Before Advance it persists the batch's HardState, Entries
// and Snapshot, appends the Entries to the configured Storage (and applies a
// non-empty Snapshot to it), sends the Messages and applies the
// CommittedEntries in order, calling ApplyConfChange for each applied
// configuration change (with NodeID 0 when it refuses the change).
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/status.h"
#include "hoard/raft/errors.h"
#include "hoard/raft/raft.h"
#include "hoard/raft/raftpb/raft.h"
#include "hoard/raft/state.h"

namespace unicorv::hoard::raft {

using raftpb::ConfChange;

// An initial member for StartNode.
struct Peer {
  uint64_t ID = 0;
  std::optional<std::string> Context;  // opaque; the encoded member record
};

enum SnapshotStatus : int {
  SnapshotFinished = 1,
  SnapshotFailed = 2,
};

// The caller's handle for giving up a wait: done once its stop token is
// stopped or its deadline has passed.
class Context {
 public:
  using Clock = std::chrono::steady_clock;

  Context() = default;  // never done
  explicit Context(std::stop_token token) : token_(std::move(token)) {}
  static Context WithDeadline(Clock::time_point deadline, std::stop_token token = {}) {
    Context c(std::move(token));
    c.deadline_ = deadline;
    return c;
  }
  static Context WithTimeout(Clock::duration d, std::stop_token token = {}) {
    return WithDeadline(Clock::now() + d, std::move(token));
  }

  bool Done() const { return !Err().ok(); }
  // "context canceled" or "context deadline exceeded"; OK while not done.
  base::Status Err() const;

  const std::stop_token& token() const { return token_; }
  const std::optional<Clock::time_point>& deadline() const { return deadline_; }

 private:
  std::stop_token token_;
  std::optional<Clock::time_point> deadline_;
};

// One batch of work for the application.
struct Ready {
  // Present only when leader or role changed since the last batch.
  std::optional<raft::SoftState> SoftState;
  // The hard state when it changed since the last batch, else empty.
  raftpb::HardState HardState;
  std::vector<ReadState> ReadStates;
  // To be persisted before the messages are sent.
  std::vector<Entry> Entries;
  // To be persisted and applied when not empty.
  raftpb::Snapshot Snapshot;
  // To be applied in order.
  std::vector<Entry> CommittedEntries;
  std::vector<Message> Messages;

  bool ContainsUpdates() const;
};

class Node {
 public:
  virtual ~Node() = default;

  // Acknowledges the batch last taken from Ready (once; a second call before
  // the next Ready does nothing). Returns without waiting for the loop, which
  // takes it before anything handed over later; the next Ready waits for it.
  virtual void Advance() = 0;
  // Applies a committed membership change; answers the members, ascending.
  virtual ConfState ApplyConfChange(const ConfChange& cc) = 0;
  // Starts an election.
  virtual base::Status Campaign(const Context& ctx) = 0;
  // Proposes data for the log. Waits while no leader is known. Answers
  // ErrProposalDropped when the state machine refused the proposal, the
  // context's error or ErrNodeStopped; OK means it was appended locally or
  // forwarded to the leader, not that it will commit.
  virtual base::Status Propose(const Context& ctx, std::string data) = 0;
  // Propose without waiting: `done` gets the verdict Propose would answer,
  // exactly once, on the thread that steps it: the node's, or that of a
  // caller of the node that found it idle (this caller's too, also when the
  // node has stopped or ctx is already done). A proposal still queued when
  // ctx is done is not stepped. `done` must not wait on the node or on the
  // Ready caller.
  virtual void ProposeAsync(const Context& ctx, std::string data,
                            std::function<void(const base::Status&)> done) = 0;
  virtual base::Status ProposeConfChange(const Context& ctx, const ConfChange& cc) = 0;
  // Asks for a read index; the answer comes as a ReadState in a later batch.
  virtual base::Status ReadIndex(const Context& ctx, std::string rctx) = 0;
  // Waits for the next batch. Only one thread may call this; each batch taken
  // must be followed by Advance. ErrNodeStopped after Stop.
  virtual base::Result<raft::Ready> Ready(const Context& ctx) = 0;
  virtual void ReportSnapshot(uint64_t id, SnapshotStatus status) = 0;
  virtual void ReportUnreachable(uint64_t id) = 0;
  // All zero after Stop.
  virtual raft::Status Status() = 0;
  // Hands a message from a peer to the state machine; local message types are
  // ignored.
  virtual base::Status Step(const Context& ctx, Message m) = 0;
  // Stops the loop and waits for it; idempotent.
  virtual void Stop() = 0;
  // One logical clock tick; never blocks (ticks beyond 128 queued are dropped).
  virtual void Tick() = 0;
  virtual void TransferLeadership(const Context& ctx, uint64_t lead, uint64_t transferee) = 0;
};

// A node for a new cluster: the peers become committed configuration entries
// at term 1. Aborts on an invalid configuration (see Config::Validate).
std::unique_ptr<Node> StartNode(Config c, const std::vector<Peer>& peers);
// A node over storage that already holds state.
std::unique_ptr<Node> RestartNode(Config c);

}  // namespace unicorv::hoard::raft
