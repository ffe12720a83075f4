// The Raft consensus state machine of one member: term, vote, role, election
// and heartbeat counters, one progress record per voting member, the log and
// the read-index tracker. It does no I/O: messages go to the outbox `msgs`,
// log changes into `raftLog`, and the node (node.h) persists, delivers and
// applies what accumulates.
//
// Thread safety: none. Only the node's run loop touches a Raft (tests step it
// directly). Broken invariants abort the process through the logger.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "hoard/raft/log.h"
#include "hoard/raft/logger.h"
#include "hoard/raft/progress.h"
#include "hoard/raft/raftpb/raft.h"
#include "hoard/raft/read_only.h"
#include "hoard/raft/state.h"
#include "hoard/raft/storage.h"

namespace unicorv::hoard::raft {

using raftpb::Message;
using raftpb::MessageType;

struct Config {
  // This member's ID; must not be None.
  uint64_t ID = 0;
  // Members of a new cluster, self included; empty when the storage already
  // records members.
  std::vector<uint64_t> peers;
  // Election timeout in ticks; must exceed HeartbeatTick.
  int64_t ElectionTick = 0;
  // Leader heartbeat interval in ticks; must be positive.
  int64_t HeartbeatTick = 0;
  // The stable log; not owned, must outlive the state machine.
  raft::Storage* Storage = nullptr;
  // Last index the application applied, given at restart.
  uint64_t Applied = 0;
  // Byte budget of the entries of one append message.
  uint64_t MaxSizePerMsg = 0;
  // Append messages in flight to one follower; must be positive.
  int64_t MaxInflightMsgs = 0;
  // Leader steps down without an active quorum; also the vote lease.
  bool CheckQuorum = false;
  // Precede elections by a pre-election that changes no term.
  bool PreVote = false;
  // ReadOnlyLease requires CheckQuorum: without it a deposed leader could
  // answer reads from a stale commit index.
  raft::ReadOnlyOption ReadOnlyOption = ReadOnlyQuorum;
  // Not owned; null means the package logger (filled in by Validate).
  raft::Logger* Logger = nullptr;

  // The first rule broken, as an InvalidArgument with the rule's text; fills in
  // the logger when absent.
  base::Status Validate();
};

enum class CampaignType { PreElection, Election, Transfer };

// The Context bytes of a transfer campaign's vote requests.
inline constexpr std::string_view kCampaignTransfer = "CampaignTransfer";

MessageType VoteRespMsgType(MessageType t);
int NumOfPendingConf(const std::vector<Entry>& ents);

// Reseeds the process-wide election-timeout source, for repeatable tests.
void SeedElectionRandomForTest(uint64_t seed);

class Raft {
 public:
  // Aborts on an invalid configuration or a failing storage.
  explicit Raft(Config c);

  // The one entry for every message. OK, or ErrProposalDropped for a proposal
  // that the member refused.
  base::Status Step(Message m);
  void Tick();

  std::vector<uint64_t> Nodes() const;
  void BecomeFollower(uint64_t term, uint64_t lead);
  void BecomeCandidate();
  void BecomePreCandidate();
  void BecomeLeader();
  void Campaign(CampaignType t);
  int Poll(uint64_t id, MessageType t, bool v);
  void Reset(uint64_t term);
  void LoadState(const HardState& state);
  void ResetRandomizedElectionTimeout();
  bool CheckQuorumActive();
  void SendTimeoutNow(uint64_t to);
  bool Promotable() const { return prs.count(id) != 0; }
  size_t Quorum() const { return prs.size() / 2 + 1; }

  SoftState GetSoftState() const { return SoftState{lead, state}; }
  HardState GetHardState() const;

  // Replication.
  void Send(Message m);
  void SendAppend(uint64_t to);
  void SendHeartbeat(uint64_t to, const std::optional<std::string>& ctx);
  void BcastAppend();
  void BcastHeartbeat();
  void BcastHeartbeatWithCtx(const std::optional<std::string>& ctx);
  bool MaybeCommit();
  void AppendEntry(std::vector<Entry> es);
  void HandleAppendEntries(const Message& m);
  void HandleHeartbeat(const Message& m);
  void HandleSnapshot(const Message& m);
  bool Restore(const raftpb::Snapshot& s);

  // Membership, applied by the node.
  void AddNode(uint64_t id);
  void RemoveNode(uint64_t id);
  void ResetPendingConf() { pendingConf = false; }

  void AbortLeaderTransfer() { leadTransferee = None; }
  void SetProgress(uint64_t id, uint64_t match, uint64_t next);
  void DelProgress(uint64_t id) { prs.erase(id); }

  uint64_t id;
  uint64_t Term = 0;
  uint64_t Vote = None;
  std::vector<ReadState> readStates;
  std::unique_ptr<RaftLog> raftLog;
  int64_t maxInflight;
  uint64_t maxMsgSize;
  std::map<uint64_t, Progress> prs;
  StateType state = StateFollower;
  std::map<uint64_t, bool> votes;
  std::vector<Message> msgs;
  uint64_t lead = None;
  uint64_t leadTransferee = None;
  bool pendingConf = false;
  std::unique_ptr<ReadOnly> readOnly;
  int64_t electionElapsed = 0;
  int64_t heartbeatElapsed = 0;
  bool checkQuorum;
  bool preVote;
  int64_t heartbeatTimeout;
  int64_t electionTimeout;
  int64_t randomizedElectionTimeout = 0;
  raft::Logger* logger;

 private:
  void TickElection();
  void TickHeartbeat();
  base::Status StepLeader(Message& m);
  base::Status StepCandidate(Message& m);
  base::Status StepFollower(Message& m);
  void StepLeaderReadIndex(Message& m);
  void ReleaseReadIndex(const Message& m);
  bool IsLocalRequest(const Message& m) const { return m.From == None || m.From == id; }
};

}  // namespace unicorv::hoard::raft
