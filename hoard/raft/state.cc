/*
 * Renders a node's role and status as text and JSON; the status output takes the role's JSON form,
 * which already carries its quotes.
 */
#include "hoard/raft/state.h"

#include <fmt/format.h>

namespace unicorv::hoard::raft {

std::string ToString(StateType s) {
  switch (s) {
    case StateFollower: return "StateFollower";
    case StateCandidate: return "StateCandidate";
    case StateLeader: return "StateLeader";
    case StatePreCandidate: return "StatePreCandidate";
  }
  // A value outside the enumeration prints as its number.
  return std::to_string(static_cast<uint64_t>(s));
}

std::string MarshalJSON(StateType s) { return "\"" + ToString(s) + "\""; }

std::string Status::MarshalJSON() const {
  std::string j = fmt::format(
      R"({{"id":"{:x}","term":{},"vote":"{:x}","commit":{},"lead":"{:x}","raftState":{},"progress":{{)",
      ID, Term, Vote, Commit, Lead, raft::MarshalJSON(RaftState));
  bool first = true;
  // The map has no fixed order, so peers may appear in any order.
  for (const auto& [id, pr] : Progress) {
    if (!first) j += ',';
    first = false;
    j += fmt::format(R"("{:x}":{{"match":{},"next":{},"state":"{}"}})", id, pr.Match, pr.Next,
                     ToString(pr.State));
  }
  j += "}}";
  return j;
}

}  // namespace unicorv::hoard::raft
