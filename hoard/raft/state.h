// Role and status records of the Raft library.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "hoard/raft/progress.h"

namespace unicorv::hoard::raft {

inline constexpr uint64_t None = 0;

enum StateType : uint64_t {
  StateFollower = 0,
  StateCandidate = 1,
  StateLeader = 2,
  StatePreCandidate = 3,
};

std::string ToString(StateType s);
// The name as a JSON string: "\"StateLeader\"".
std::string MarshalJSON(StateType s);

// Volatile state the application may observe but need not persist.
struct SoftState {
  uint64_t Lead = None;
  StateType RaftState = StateFollower;

  friend bool operator==(const SoftState&, const SoftState&) = default;
};

// The answer to one read-index request: the read may be served once the
// application has applied Index.
struct ReadState {
  uint64_t Index = 0;
  std::string RequestCtx;

  friend bool operator==(const ReadState&, const ReadState&) = default;
};

// A node's state for monitoring; Progress is filled only on the leader.
struct Status {
  uint64_t ID = 0;
  uint64_t Term = 0;
  uint64_t Vote = 0;
  uint64_t Commit = 0;
  uint64_t Lead = None;
  StateType RaftState = StateFollower;
  uint64_t Applied = 0;
  std::unordered_map<uint64_t, raft::Progress> Progress;

  // Compact JSON: id, term, vote, commit, lead, raftState, progress.
  std::string MarshalJSON() const;
  std::string String() const { return MarshalJSON(); }
};

}  // namespace unicorv::hoard::raft
