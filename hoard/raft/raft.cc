/*
 * Runs one member's consensus state machine: Tick turns elapsed time into local messages, and Step
 * takes those and the peers' messages, settles the term, then answers vote requests itself or
 * hands over to the step method of the current role. Send only queues into msgs, and reads that
 * may be served go to readStates. Becoming follower, candidate or leader goes through Reset, so
 * timers, votes and member progress start afresh. prs drives both replication and commit:
 * acknowledgements raise Match, and MaybeCommit derives the quorum's index from it.
 */
#include "hoard/raft/raft.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <random>

#include "base/clock/clock.h"
#include "base/mutex.h"
#include "hoard/raft/errors.h"

namespace unicorv::hoard::raft {

using namespace raftpb;

namespace {

// The process-wide source of election deadlines.
struct LockedRand {
  base::Mutex mu;
  std::mt19937_64 rand GUARDED_BY(mu){static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          base::clock::RealClock::Get().Now().time_since_epoch())
          .count())};

  // The lock lets several Raft objects draw from the one generator. n must be above zero because
  // of the modulo; the result lies in [0, n).
  int64_t Intn(int64_t n) {
    base::MutexLock lock(mu);
    return static_cast<int64_t>(rand() % static_cast<uint64_t>(n));
  }
};

LockedRand& GlobalRand() {
  static LockedRand r;
  return r;
}

bool IsTransferContext(const Message& m) {
  return m.Context && *m.Context == kCampaignTransfer;
}

std::string JoinHex(const std::vector<uint64_t>& ids) {
  std::string s;
  for (uint64_t id : ids) {
    if (!s.empty()) s += ',';
    s += fmt::format("{:x}", id);
  }
  return s;
}

}  // namespace

void SeedElectionRandomForTest(uint64_t seed) {
  base::MutexLock lock(GlobalRand().mu);
  GlobalRand().rand.seed(seed);
}

MessageType VoteRespMsgType(MessageType t) {
  switch (t) {
    case MsgVote: return MsgVoteResp;
    case MsgPreVote: return MsgPreVoteResp;
    default: GetLogger()->Panicf("not a vote message: {}", ToString(t));
  }
}

int NumOfPendingConf(const std::vector<Entry>& ents) {
  int n = 0;
  for (const Entry& e : ents) n += e.Type == EntryConfChange ? 1 : 0;
  return n;
}

// Returns the first failure found. It also changes the config: a null Logger is replaced, which
// the constructor relies on when it uses c.Logger afterwards.
base::Status Config::Validate() {
  if (ID == None) return base::InvalidArgument("cannot use none as id");
  if (HeartbeatTick <= 0) return base::InvalidArgument("heartbeat tick must be greater than 0");
  if (ElectionTick <= HeartbeatTick) {
    return base::InvalidArgument("election tick must be greater than heartbeat tick");
  }
  if (Storage == nullptr) return base::InvalidArgument("storage cannot be nil");
  if (MaxInflightMsgs <= 0) return base::InvalidArgument("max inflight messages must be greater than 0");
  // Lease reads are answered without asking the quorum, so the leader must step down by itself
  // when it loses contact, which the quorum check does.
  if (ReadOnlyOption == ReadOnlyLease && !CheckQuorum) {
    return base::InvalidArgument("CheckQuorum must be enabled when ReadOnlyOption is ReadOnlyLease");
  }
  if (Logger == nullptr) Logger = GetLogger();
  return base::OkStatus();
}

// Order matters: members are entered in prs before BecomeFollower, whose Reset rebuilds their
// progress against the loaded log. The stored term and vote are loaded before it as well, so that
// Reset sees an unchanged term and keeps the vote.
Raft::Raft(Config c) {
  base::Status valid = c.Validate();
  if (!valid.ok()) GetLogger()->Panic(valid.message());
  raftLog = std::make_unique<RaftLog>(c.Storage, c.Logger);
  auto init = c.Storage->InitialState();
  if (!init.ok()) c.Logger->Panic(init.status().message());
  std::vector<uint64_t> peers = c.peers;
  if (!init->conf_state.Nodes.empty()) {
    if (!peers.empty()) {
      c.Logger->Panic("cannot specify both newRaft(peers) and ConfState.Nodes)");
    }
    peers = init->conf_state.Nodes;
  }
  id = c.ID;
  maxMsgSize = c.MaxSizePerMsg;
  maxInflight = c.MaxInflightMsgs;
  electionTimeout = c.ElectionTick;
  heartbeatTimeout = c.HeartbeatTick;
  logger = c.Logger;
  checkQuorum = c.CheckQuorum;
  preVote = c.PreVote;
  readOnly = std::make_unique<ReadOnly>(c.ReadOnlyOption);
  for (uint64_t p : peers) prs.emplace(p, Progress(0, 1, static_cast<int>(maxInflight)));
  if (!IsEmptyHardState(init->hard_state)) LoadState(init->hard_state);
  if (c.Applied > 0) raftLog->AppliedTo(c.Applied);
  BecomeFollower(Term, None);
  logger->Infof(
      "newRaft {:x} [peers: [{}], term: {}, commit: {}, applied: {}, lastindex: {}, lastterm: {}]", id,
      JoinHex(Nodes()), Term, raftLog->committed, raftLog->applied, raftLog->LastIndex(),
      raftLog->LastTerm());
}

HardState Raft::GetHardState() const {
  return HardState{.Term = Term, .Vote = Vote, .Commit = raftLog->committed};
}

std::vector<uint64_t> Raft::Nodes() const {
  std::vector<uint64_t> ids;
  ids.reserve(prs.size());
  for (const auto& [pid, pr] : prs) ids.push_back(pid);
  return ids;  // std::map keeps them ascending
}

// ---- sending ----

void Raft::Send(Message m) {
  m.From = id;
  // Vote requests must bring their own term, because a pre-vote asks about Term + 1 while the
  // member stays at Term. Other messages must come in with term zero, so that no caller can send
  // one under an outdated term.
  if (m.Type == MsgVote || m.Type == MsgPreVote) {
    if (m.Term == 0) logger->Panicf("term should be set when sending {}", ToString(m.Type));
  } else {
    if (m.Term != 0) {
      logger->Panicf("term should not be set when sending {} (was {})", ToString(m.Type), m.Term);
    }
    // Proposals and read requests are forwarded as local messages.
    if (m.Type != MsgProp && m.Type != MsgReadIndex) m.Term = Term;
  }
  msgs.push_back(std::move(m));
}

// Sends the entries from Next on, or a snapshot when the log cannot supply them. Does nothing for
// a member that is unknown or paused, so callers need not check first.
void Raft::SendAppend(uint64_t to) {
  auto it = prs.find(to);
  if (it == prs.end()) return;
  Progress& pr = it->second;
  if (pr.IsPaused()) return;
  Message m;
  m.To = to;
  // The follower must hold the entry before Next, so its term goes along as proof. If Next is 8,
  // the message carries index 7 and the term of entry 7.
  auto term = raftLog->Term(pr.Next - 1);
  auto ents = raftLog->Entries(pr.Next, maxMsgSize);
  if (!term.ok() || !ents.ok()) {
    if (!pr.RecentActive) {
      logger->Debugf("ignore sending snapshot to {:x} since it is not recently active", to);
      return;
    }
    auto snap = raftLog->GetSnapshot();
    if (!snap.ok()) {
      if (base::Is(snap.status(), kErrSnapshotNotReady)) {
        logger->Debugf("{:x} failed to send snapshot to {:x} because snapshot is temporarily unavailable",
                       id, to);
        return;
      }
      logger->Panic(snap.status().message());
    }
    if (IsEmptySnap(*snap)) logger->Panic("need non-empty snapshot");
    uint64_t sindex = snap->Metadata.Index;
    uint64_t sterm = snap->Metadata.Term;
    logger->Debugf("{:x} [firstindex: {}, commit: {}] sent snapshot[index: {}, term: {}] to {:x} [{}]", id,
                   raftLog->FirstIndex(), raftLog->committed, sindex, sterm, to, pr.String());
    pr.BecomeSnapshot(sindex);
    logger->Debugf("{:x} paused sending replication messages to {:x} [{}]", id, to, pr.String());
    m.Type = MsgSnap;
    m.Snapshot = std::move(snap).value();
    Send(std::move(m));
    return;
  }
  m.Type = MsgApp;
  m.Index = pr.Next - 1;
  m.LogTerm = *term;
  m.Entries = std::move(ents).value();
  m.Commit = raftLog->committed;
  // An empty append leaves Next and the pause untouched. In the replicate state Next moves on
  // before any answer, so several messages can be in flight, with ins as the limit: sending
  // entries 8 to 10 sets Next to 11 and records 10. In the probe state one message goes out and
  // the member then waits.
  if (!m.Entries.empty()) {
    switch (pr.State) {
      case ProgressStateReplicate: {
        uint64_t last = m.Entries.back().Index;
        pr.OptimisticUpdate(last);
        pr.ins.Add(last);
        break;
      }
      case ProgressStateProbe:
        pr.Pause();
        break;
      default:
        logger->Panicf("{:x} is sending append in unhandled state {}", id, ToString(pr.State));
    }
  }
  Send(std::move(m));
}

// prs.at throws for an unknown member, so to must be a key of prs. With Match 4 and a commit index
// of 9 the follower is told 4.
void Raft::SendHeartbeat(uint64_t to, const std::optional<std::string>& ctx) {
  // Never tell a follower of a commit index beyond what it is known to hold.
  uint64_t commit = std::min(prs.at(to).Match, raftLog->committed);
  Message m;
  m.To = to;
  m.Type = MsgHeartbeat;
  m.Commit = commit;
  m.Context = ctx;
  Send(std::move(m));
}

void Raft::BcastAppend() {
  for (const auto& [pid, pr] : prs) {
    if (pid != id) SendAppend(pid);
  }
}

// Attaches the context of the latest pending read, so a periodic heartbeat can also collect the
// acknowledgements that read waits for, should an earlier round be lost.
void Raft::BcastHeartbeat() {
  std::string last = readOnly->LastPendingRequestCtx();
  if (last.empty()) {
    BcastHeartbeatWithCtx(std::nullopt);
  } else {
    BcastHeartbeatWithCtx(last);
  }
}

void Raft::BcastHeartbeatWithCtx(const std::optional<std::string>& ctx) {
  for (const auto& [pid, pr] : prs) {
    if (pid != id) SendHeartbeat(pid, ctx);
  }
}

// Sorts the Match values in descending order, so that the one at Quorum() - 1 is held by at least
// a quorum. With five members at 9, 7, 6, 4 and 2 and a quorum of 3, index 6 is offered to the log
// together with the current term.
bool Raft::MaybeCommit() {
  std::vector<uint64_t> mis;
  mis.reserve(prs.size());
  for (const auto& [pid, pr] : prs) mis.push_back(pr.Match);
  if (mis.empty()) return false;
  std::sort(mis.begin(), mis.end(), std::greater<>());
  uint64_t mci = mis[Quorum() - 1];
  return raftLog->MaybeCommit(mci, Term);
}

// Stamps the current term and consecutive indexes; with a last index of 7, two entries get 8 and
// 9. The member's own Match is raised because it counts towards the quorum, and MaybeCommit then
// lets a single-member cluster commit without waiting for an answer.
void Raft::AppendEntry(std::vector<Entry> es) {
  uint64_t li = raftLog->LastIndex();
  for (size_t i = 0; i < es.size(); ++i) {
    es[i].Term = Term;
    es[i].Index = li + 1 + i;
  }
  uint64_t last = raftLog->Append(std::move(es));
  auto self = prs.find(id);
  if (self != prs.end()) self->second.MaybeUpdate(last);
  MaybeCommit();
}

// ---- roles ----

void Raft::Reset(uint64_t term) {
  // The vote belongs to a term, so it is dropped only when the term changes. Clearing it within
  // the same term would let the member vote twice in it.
  if (Term != term) {
    Term = term;
    Vote = None;
  }
  lead = None;
  electionElapsed = 0;
  heartbeatElapsed = 0;
  ResetRandomizedElectionTimeout();
  AbortLeaderTransfer();
  votes.clear();
  uint64_t last = raftLog->LastIndex();
  for (auto& [pid, pr] : prs) {
    // Old acknowledgements no longer count: Match restarts at zero and Next just past the end of
    // the local log, to be moved back by rejections. Only the member's own Match is known at once.
    pr = Progress(0, last + 1, static_cast<int>(maxInflight));
    if (pid == id) pr.Match = last;
  }
  pendingConf = false;
  readOnly = std::make_unique<ReadOnly>(readOnly->option);
}

// Draws from [electionTimeout, 2 * electionTimeout), so with 10 the deadline is 10 to 19 ticks.
// The spread makes it unlikely that members campaign at the same tick and split the votes.
void Raft::ResetRandomizedElectionTimeout() {
  randomizedElectionTimeout = electionTimeout + GlobalRand().Intn(electionTimeout);
}

void Raft::BecomeFollower(uint64_t term, uint64_t leader) {
  Reset(term);
  lead = leader;
  state = StateFollower;
  logger->Infof("{:x} became follower at term {}", id, Term);
}

void Raft::BecomeCandidate() {
  if (state == StateLeader) logger->Panic("invalid transition [leader -> candidate]");
  Reset(Term + 1);
  Vote = id;
  state = StateCandidate;
  logger->Infof("{:x} became candidate at term {}", id, Term);
}

// Leaves Term and Vote as they are, so a pre-election that fails does not push other members to a
// higher term.
void Raft::BecomePreCandidate() {
  if (state == StateLeader) logger->Panic("invalid transition [leader -> pre-candidate]");
  // Each pre-election counts only its own answers, and a member that is
  // campaigning no longer follows a leader.
  votes.clear();
  lead = None;
  state = StatePreCandidate;
  logger->Infof("{:x} became pre-candidate at term {}", id, Term);
}

void Raft::BecomeLeader() {
  if (state == StateFollower) logger->Panic("invalid transition [follower -> leader]");
  Reset(Term);
  lead = id;
  state = StateLeader;
  // A configuration change from an earlier term may still be uncommitted in the log. Reset has
  // just cleared pendingConf, so it must be set again here, or a second change could be accepted
  // alongside the first.
  auto ents = raftLog->Entries(raftLog->committed + 1, kNoLimit);
  if (!ents.ok()) {
    logger->Panicf("unexpected error getting uncommitted entries ({})", ents.status().message());
  }
  int nconf = NumOfPendingConf(*ents);
  if (nconf > 1) logger->Panic("unexpected multiple uncommitted config entry");
  if (nconf == 1) pendingConf = true;
  // The empty entry gives the new term something to commit; until that happens,
  // StepLeaderReadIndex serves no read in a cluster of several members.
  AppendEntry({Entry{}});
  logger->Infof("{:x} became leader at term {}", id, Term);
}

// The member's own vote is counted first. When it alone makes a quorum, as in a cluster of one, a
// pre-election goes straight on to the real one, and that to leadership, without any message.
// Otherwise requests go to the other members.
void Raft::Campaign(CampaignType t) {
  uint64_t term;
  MessageType vote_msg;
  if (t == CampaignType::PreElection) {
    BecomePreCandidate();
    vote_msg = MsgPreVote;
    // Term itself is not raised yet: at term 5 a pre-vote asks about term 6.
    term = Term + 1;
  } else {
    BecomeCandidate();
    vote_msg = MsgVote;
    term = Term;
  }
  if (static_cast<size_t>(Poll(id, VoteRespMsgType(vote_msg), true)) == Quorum()) {
    if (t == CampaignType::PreElection) {
      Campaign(CampaignType::Election);
    } else {
      BecomeLeader();
    }
    return;
  }
  for (const auto& [pid, pr] : prs) {
    if (pid == id) continue;
    logger->Infof("{:x} [logterm: {}, index: {}] sent {} request to {:x} at term {}", id,
                  raftLog->LastTerm(), raftLog->LastIndex(), ToString(vote_msg), pid, Term);
    Message m;
    m.Term = term;
    m.To = pid;
    m.Type = vote_msg;
    m.Index = raftLog->LastIndex();
    m.LogTerm = raftLog->LastTerm();
    if (t == CampaignType::Transfer) m.Context = std::string(kCampaignTransfer);
    Send(std::move(m));
  }
}

// Returns the number of votes granted so far. emplace keeps the first answer of each member, so a
// repeated or contradictory one changes nothing, and votes.size() minus the result gives the
// rejections.
int Raft::Poll(uint64_t from, MessageType t, bool v) {
  if (v) {
    logger->Infof("{:x} received {} from {:x} at term {}", id, ToString(t), from, Term);
  } else {
    logger->Infof("{:x} received {} rejection from {:x} at term {}", id, ToString(t), from, Term);
  }
  votes.emplace(from, v);
  int granted = 0;
  for (const auto& [vid, vv] : votes) granted += vv ? 1 : 0;
  return granted;
}

void Raft::LoadState(const HardState& st) {
  if (st.Commit < raftLog->committed || st.Commit > raftLog->LastIndex()) {
    logger->Panicf("{:x} state.commit {} is out of range [{}, {}]", id, st.Commit, raftLog->committed,
                   raftLog->LastIndex());
  }
  raftLog->committed = st.Commit;
  Term = st.Term;
  Vote = st.Vote;
}

// Counts the members heard from since the last check and clears their flags in the same pass, so
// each call opens a new window. The member counts itself without a flag. A second call right after
// the first would find the others inactive.
bool Raft::CheckQuorumActive() {
  size_t act = 0;
  for (auto& [pid, pr] : prs) {
    if (pid == id) {
      ++act;
      continue;
    }
    if (pr.RecentActive) ++act;
    pr.RecentActive = false;
  }
  return act >= Quorum();
}

void Raft::SendTimeoutNow(uint64_t to) {
  Message m;
  m.To = to;
  m.Type = MsgTimeoutNow;
  Send(std::move(m));
}

// ---- ticks ----

void Raft::Tick() {
  if (state == StateLeader) {
    TickHeartbeat();
  } else {
    TickElection();
  }
}

void Raft::TickElection() {
  ++electionElapsed;
  if (Promotable() && electionElapsed >= randomizedElectionTimeout) {
    electionElapsed = 0;
    Message m;
    m.From = id;
    m.Type = MsgHup;
    (void)Step(std::move(m));
  }
}

void Raft::TickHeartbeat() {
  ++heartbeatElapsed;
  ++electionElapsed;
  if (electionElapsed >= electionTimeout) {
    electionElapsed = 0;
    if (checkQuorum) {
      Message m;
      m.From = id;
      m.Type = MsgCheckQuorum;
      (void)Step(std::move(m));
    }
    // A transfer that did not finish within an election timeout is abandoned.
    if (state == StateLeader && leadTransferee != None) AbortLeaderTransfer();
  }
  // The quorum check above may have made this member a follower, which must not send heartbeats.
  if (state != StateLeader) return;
  if (heartbeatElapsed >= heartbeatTimeout) {
    heartbeatElapsed = 0;
    Message m;
    m.From = id;
    m.Type = MsgBeat;
    (void)Step(std::move(m));
  }
}

// ---- Step ----

base::Status Raft::Step(Message m) {
  // The term decides first: zero skips the check, a higher one usually makes this member a
  // follower, and a lower one ends here. What reaches the switch below is thus local or of the
  // current term, apart from pre-vote traffic that asks about a higher one.
  if (m.Term == 0) {
    // local message
  } else if (m.Term > Term) {
    uint64_t leader = None;
    // Only a leader's own messages name it; anything else at a higher term
    // says nothing about who leads.
    if (m.Type == MsgApp || m.Type == MsgHeartbeat || m.Type == MsgSnap) leader = m.From;
    if (m.Type == MsgVote || m.Type == MsgPreVote) {
      bool force = IsTransferContext(m);
      // A member that heard from its leader within electionTimeout ignores the request and keeps
      // its term, so a node rejoining after a partition does not unseat a working leader. With 3
      // of 10 ticks elapsed the request is ignored, unless it belongs to a transfer.
      bool in_lease = checkQuorum && lead != None && electionElapsed < electionTimeout;
      if (!force && in_lease) {
        logger->Infof(
            "{:x} [logterm: {}, index: {}, vote: {:x}] ignored {} from {:x} [logterm: {}, index: {}] at "
            "term {}: lease is not expired (remaining ticks: {})",
            id, raftLog->LastTerm(), raftLog->LastIndex(), Vote, ToString(m.Type), m.From, m.LogTerm,
            m.Index, Term, electionTimeout - electionElapsed);
        return base::OkStatus();
      }
      leader = None;
    }
    if (m.Type == MsgPreVote || (m.Type == MsgPreVoteResp && !m.Reject)) {
      // A pre-vote request or a granted pre-vote changes no term.
    } else {
      logger->Infof("{:x} [term: {}] received a {} message with higher term from {:x} [term: {}]", id,
                    Term, ToString(m.Type), m.From, m.Term);
      BecomeFollower(m.Term, leader);
    }
  } else if (m.Term < Term) {
    if (checkQuorum && (m.Type == MsgHeartbeat || m.Type == MsgApp)) {
      // Tells a leader left behind on an old term about the newer one.
      Message r;
      r.To = m.From;
      r.Type = MsgAppResp;
      Send(std::move(r));
    } else {
      logger->Infof("{:x} [term: {}] ignored a {} message with lower term from {:x} [term: {}]", id,
                    Term, ToString(m.Type), m.From, m.Term);
    }
    return base::OkStatus();
  }

  switch (m.Type) {
    case MsgHup: {
      if (state == StateLeader) {
        logger->Debugf("{:x} ignoring MsgHup because already leader", id);
        return base::OkStatus();
      }
      // Committed but unapplied configuration changes would make this member count votes by an
      // outdated membership, so it does not campaign until they are applied. With applied 4 and
      // committed 7, the entries looked at start at 5.
      auto ents = raftLog->Slice(raftLog->applied + 1, raftLog->committed + 1, kNoLimit);
      if (!ents.ok()) {
        logger->Panicf("unexpected error getting unapplied entries ({})", ents.status().message());
      }
      int n = NumOfPendingConf(*ents);
      if (n != 0) {
        logger->Warningf(
            "{:x} cannot campaign at term {} since there are still {} pending configuration changes "
            "to apply",
            id, Term, n);
        return base::OkStatus();
      }
      logger->Infof("{:x} is starting a new election at term {}", id, Term);
      Campaign(preVote ? CampaignType::PreElection : CampaignType::Election);
      return base::OkStatus();
    }
    case MsgVote:
    case MsgPreVote: {
      // A repeated request from the same candidate can be granted again, in case the first answer
      // was lost. m.Term > Term holds here for pre-votes only, as a higher MsgVote has already
      // moved this member to its term.
      bool can_vote = Vote == None || m.Term > Term || Vote == m.From;
      if (can_vote && raftLog->IsUpToDate(m.Index, m.LogTerm)) {
        logger->Infof(
            "{:x} [logterm: {}, index: {}, vote: {:x}] cast {} for {:x} [logterm: {}, index: {}] at "
            "term {}",
            id, raftLog->LastTerm(), raftLog->LastIndex(), Vote, ToString(m.Type), m.From, m.LogTerm,
            m.Index, Term);
        Message r;
        r.To = m.From;
        r.Type = VoteRespMsgType(m.Type);
        Send(std::move(r));
        // A pre-vote grant binds nobody: vote and timer stay, so several members can be granted
        // one after another. A real vote is recorded, and the restarted timer gives the candidate
        // time to win.
        if (m.Type == MsgVote) {
          electionElapsed = 0;
          Vote = m.From;
        }
      } else {
        logger->Infof(
            "{:x} [logterm: {}, index: {}, vote: {:x}] rejected {} from {:x} [logterm: {}, index: {}] "
            "at term {}",
            id, raftLog->LastTerm(), raftLog->LastIndex(), Vote, ToString(m.Type), m.From, m.LogTerm,
            m.Index, Term);
        Message r;
        r.To = m.From;
        r.Type = VoteRespMsgType(m.Type);
        r.Reject = true;
        Send(std::move(r));
      }
      return base::OkStatus();
    }
    default:
      break;
  }
  switch (state) {
    case StateLeader: return StepLeader(m);
    case StateCandidate:
    case StatePreCandidate: return StepCandidate(m);
    default: return StepFollower(m);
  }
}

base::Status Raft::StepLeader(Message& m) {
  switch (m.Type) {
    case MsgBeat:
      BcastHeartbeat();
      return base::OkStatus();
    case MsgCheckQuorum:
      if (!CheckQuorumActive()) {
        logger->Warningf("{:x} stepped down to follower since quorum is not active", id);
        BecomeFollower(Term, None);
      }
      return base::OkStatus();
    case MsgProp: {
      if (m.Entries.empty()) logger->Panicf("{:x} stepped empty MsgProp", id);
      if (!prs.count(id)) return ErrProposalDropped();
      if (leadTransferee != None) {
        logger->Debugf("{:x} [term {}] transfer leadership to {:x} is in progress; dropping proposal", id,
                       Term, leadTransferee);
        return ErrProposalDropped();
      }
      // At most one configuration change may be pending at a time. A further one is replaced by an
      // empty entry, so the other entries of the batch keep their positions.
      for (Entry& e : m.Entries) {
        if (e.Type == EntryConfChange) {
          if (pendingConf) {
            logger->Infof("propose conf {} ignored since pending unapplied configuration",
                          fmt::format("Term:{} Index:{} Type:{}", e.Term, e.Index, ToString(e.Type)));
            e = Entry{};
          }
          pendingConf = true;
        }
      }
      AppendEntry(std::move(m.Entries));
      BcastAppend();
      return base::OkStatus();
    }
    case MsgReadIndex:
      StepLeaderReadIndex(m);
      return base::OkStatus();
    default:
      break;
  }

  auto it = prs.find(m.From);
  if (it == prs.end()) {
    logger->Debugf("{:x} no progress available for {:x}", id, m.From);
    return base::OkStatus();
  }
  Progress& pr = it->second;
  switch (m.Type) {
    case MsgAppResp: {
      pr.RecentActive = true;
      if (m.Reject) {
        logger->Debugf("{:x} received msgApp rejection(lastindex: {}) from {:x} for index {}", id,
                       m.RejectHint, m.From, m.Index);
        if (pr.MaybeDecrTo(m.Index, m.RejectHint)) {
          logger->Debugf("{:x} decreased progress of {:x} to [{}]", id, m.From, pr.String());
          // MaybeDecrTo has set Next back to Match + 1; probing now sends one append at a time
          // until the logs are found to match. BecomeProbe also empties the window, which could
          // otherwise be full and block the resend.
          if (pr.State == ProgressStateReplicate) pr.BecomeProbe();
          SendAppend(m.From);
        }
      } else {
        // Read before MaybeUpdate, which clears the pause; otherwise it would be lost that this
        // member was waiting and needs an append of its own when nothing new commits.
        bool old_paused = pr.IsPaused();
        if (pr.MaybeUpdate(m.Index)) {
          if (pr.State == ProgressStateProbe) {
            pr.BecomeReplicate();
          } else if (pr.State == ProgressStateSnapshot && pr.NeedSnapshotAbort()) {
            logger->Debugf("{:x} snapshot aborted, resumed sending replication messages to {:x} [{}]", id,
                           m.From, pr.String());
            pr.BecomeProbe();
          } else if (pr.State == ProgressStateReplicate) {
            pr.ins.FreeTo(m.Index);
          }
          if (MaybeCommit()) {
            BcastAppend();
          } else if (old_paused) {
            SendAppend(m.From);
          }
          // BcastAppend may not invalidate `pr`: prs is not changed by sending.
          if (m.From == leadTransferee && pr.Match == raftLog->LastIndex()) {
            logger->Infof("{:x} sent MsgTimeoutNow to {:x} after received MsgAppResp", id, m.From);
            SendTimeoutNow(m.From);
          }
        }
      }
      break;
    }
    case MsgHeartbeatResp: {
      pr.RecentActive = true;
      pr.Resume();
      // An answered heartbeat shows that the member is reachable. Freeing one slot of a full
      // window lets SendAppend send one more message, which ends the standstill if earlier appends
      // or their answers were lost.
      if (pr.State == ProgressStateReplicate && pr.ins.Full()) pr.ins.FreeFirstOne();
      if (pr.Match < raftLog->LastIndex()) SendAppend(m.From);
      ReleaseReadIndex(m);
      break;
    }
    case MsgSnapStatus: {
      if (pr.State != ProgressStateSnapshot) return base::OkStatus();
      if (m.Reject) {
        pr.SnapshotFailure();
        pr.BecomeProbe();
        logger->Debugf("{:x} snapshot failed, resumed sending replication messages to {:x} [{}]", id,
                       m.From, pr.String());
      } else {
        pr.BecomeProbe();
        logger->Debugf("{:x} snapshot succeeded, resumed sending replication messages to {:x} [{}]", id,
                       m.From, pr.String());
      }
      // Wait for the member's next append or heartbeat response first.
      pr.Pause();
      break;
    }
    case MsgUnreachable: {
      if (pr.State == ProgressStateReplicate) pr.BecomeProbe();
      logger->Debugf("{:x} failed to send message to {:x} because it is unreachable [{}]", id, m.From,
                     pr.String());
      break;
    }
    case MsgTransferLeader: {
      uint64_t transferee = m.From;
      uint64_t last = leadTransferee;
      if (last != None) {
        if (last == transferee) {
          logger->Infof(
              "{:x} [term {}] transfer leadership to {:x} is in progress, ignores request to same node "
              "{:x}",
              id, Term, transferee, transferee);
          return base::OkStatus();
        }
        AbortLeaderTransfer();
        logger->Infof("{:x} [term {}] abort previous transferring leadership to {:x}", id, Term, last);
      }
      if (transferee == id) {
        logger->Debugf("{:x} is already leader. Ignored transferring leadership to self", id);
        return base::OkStatus();
      }
      logger->Infof("{:x} [term {}] starts to transfer leadership to {:x}", id, Term, transferee);
      // Restarting the timer gives the transfer a full election timeout before TickHeartbeat
      // abandons it.
      electionElapsed = 0;
      leadTransferee = transferee;
      // The transferee needs the whole log to be sure of the voters' log check. If it is behind,
      // an append goes out now, and the MsgAppResp branch sends MsgTimeoutNow once it has caught
      // up.
      if (pr.Match == raftLog->LastIndex()) {
        SendTimeoutNow(transferee);
        logger->Infof("{:x} sends MsgTimeoutNow to {:x} immediately as {:x} already has up-to-date log",
                      id, transferee, transferee);
      } else {
        SendAppend(transferee);
      }
      break;
    }
    default:
      break;
  }
  return base::OkStatus();
}

void Raft::StepLeaderReadIndex(Message& m) {
  std::string ctx = (!m.Entries.empty() && m.Entries[0].Data) ? *m.Entries[0].Data : std::string();
  if (Quorum() == 1) {
    readStates.push_back(ReadState{raftLog->committed, ctx});
    return;
  }
  // Until an entry of its own term commits, the leader's commit index may
  // trail what an earlier leader committed.
  if (raftLog->ZeroTermOnErrCompacted(raftLog->Term(raftLog->committed)) != Term) return;
  switch (readOnly->option) {
    case ReadOnlyQuorum:
      // The commit index is recorded before the heartbeats leave. The read is answered once a
      // quorum echoes ctx, which proves that this member was still leader after the read arrived.
      readOnly->AddRequest(raftLog->committed, m);
      BcastHeartbeatWithCtx(ctx);
      break;
    case ReadOnlyLease:
      // The lease saves the round trip: the regular quorum check stands in for it, which holds
      // only while the members' clocks run at about the same pace.
      if (IsLocalRequest(m)) {
        readStates.push_back(ReadState{raftLog->committed, ctx});
      } else {
        Message r;
        r.To = m.From;
        r.Type = MsgReadIndexResp;
        r.Index = checkQuorum ? raftLog->committed : 0;
        r.Entries = m.Entries;
        Send(std::move(r));
      }
      break;
  }
}

void Raft::ReleaseReadIndex(const Message& m) {
  if (readOnly->option != ReadOnlyQuorum || !m.Context || m.Context->empty()) return;
  if (readOnly->RecvAck(m) < Quorum()) return;
  // One confirmed context can release several reads; each is answered with the index saved for it,
  // not with the present commit index.
  for (ReadIndexStatus& rs : readOnly->Advance(m)) {
    Message& req = rs.req;
    if (IsLocalRequest(req)) {
      std::string rctx = (!req.Entries.empty() && req.Entries[0].Data) ? *req.Entries[0].Data : "";
      readStates.push_back(ReadState{rs.index, std::move(rctx)});
    } else {
      Message r;
      r.To = req.From;
      r.Type = MsgReadIndexResp;
      r.Index = rs.index;
      r.Entries = std::move(req.Entries);
      Send(std::move(r));
    }
  }
}

base::Status Raft::StepCandidate(Message& m) {
  // The two kinds of answer are kept apart, so a late pre-vote grant cannot count in the real
  // election.
  MessageType my_resp = state == StatePreCandidate ? MsgPreVoteResp : MsgVoteResp;
  switch (m.Type) {
    case MsgProp:
      logger->Infof("{:x} no leader at term {}; dropping proposal", id, Term);
      return ErrProposalDropped();
    case MsgApp:
      BecomeFollower(Term, m.From);
      HandleAppendEntries(m);
      break;
    case MsgHeartbeat:
      BecomeFollower(Term, m.From);
      HandleHeartbeat(m);
      break;
    case MsgSnap:
      BecomeFollower(m.Term, m.From);
      HandleSnapshot(m);
      break;
    case MsgTimeoutNow:
      logger->Debugf("{:x} [term {} state {}] ignored MsgTimeoutNow from {:x}", id, Term, ToString(state),
                     m.From);
      break;
    default:
      if (m.Type != my_resp) break;
      {
        int gr = Poll(m.From, m.Type, !m.Reject);
        int rejected = static_cast<int>(votes.size()) - gr;
        logger->Infof("{:x} [quorum:{}] has received {} {} votes and {} vote rejections", id, Quorum(), gr,
                      ToString(m.Type), rejected);
        // The role changes on the very vote that completes a quorum. Of 5 members with a quorum of
        // 3, the third grant wins and the third rejection ends the campaign.
        if (static_cast<size_t>(gr) == Quorum()) {
          if (state == StatePreCandidate) {
            Campaign(CampaignType::Election);
          } else {
            BecomeLeader();
            BcastAppend();
          }
        } else if (static_cast<size_t>(rejected) == Quorum()) {
          BecomeFollower(Term, None);
        }
      }
      break;
  }
  return base::OkStatus();
}

base::Status Raft::StepFollower(Message& m) {
  switch (m.Type) {
    case MsgProp:
      if (lead == None) {
        logger->Infof("{:x} no leader at term {}; dropping proposal", id, Term);
        return ErrProposalDropped();
      }
      m.To = lead;
      m.Term = 0;  // proposals travel as local messages
      Send(std::move(m));
      break;
    case MsgApp:
      electionElapsed = 0;
      lead = m.From;
      HandleAppendEntries(m);
      break;
    case MsgHeartbeat:
      electionElapsed = 0;
      lead = m.From;
      HandleHeartbeat(m);
      break;
    case MsgSnap:
      electionElapsed = 0;
      lead = m.From;
      HandleSnapshot(m);
      break;
    case MsgTransferLeader:
      if (lead == None) {
        logger->Infof("{:x} no leader at term {}; dropping leader transfer msg", id, Term);
        break;
      }
      m.To = lead;
      m.Term = 0;  // a peer's term must not trip Send; it stamps ours
      Send(std::move(m));
      break;
    case MsgTimeoutNow:
      if (Promotable()) {
        logger->Infof("{:x} [term {}] received MsgTimeoutNow from {:x} and starts an election to get "
                      "leadership.",
                      id, Term, m.From);
        Campaign(CampaignType::Transfer);
      } else {
        logger->Infof("{:x} received MsgTimeoutNow from {:x} but is not promotable", id, m.From);
      }
      break;
    case MsgReadIndex:
      if (lead == None) {
        logger->Infof("{:x} no leader at term {}; dropping index reading msg", id, Term);
        break;
      }
      m.To = lead;
      m.Term = 0;
      Send(std::move(m));
      break;
    case MsgReadIndexResp:
      if (m.Entries.size() != 1) {
        logger->Errorf("{:x} invalid format of MsgReadIndexResp from {:x}, entries count: {}", id, m.From,
                       m.Entries.size());
        break;
      }
      readStates.push_back(ReadState{m.Index, m.Entries[0].Data.value_or(std::string())});
      break;
    default:
      break;
  }
  return base::OkStatus();
}

// ---- follower handlers ----

void Raft::HandleAppendEntries(const Message& m) {
  Message r;
  r.To = m.From;
  r.Type = MsgAppResp;
  // Entries up to the commit index are settled, so an older append is answered with that index and
  // not processed, which lets the leader raise Match at once.
  if (m.Index < raftLog->committed) {
    r.Index = raftLog->committed;
    Send(std::move(r));
    return;
  }
  if (auto last = raftLog->MaybeAppend(m.Index, m.LogTerm, m.Commit, m.Entries)) {
    r.Index = *last;
  } else {
    logger->Debugf("{:x} [logterm: {}, index: {}] rejected msgApp [logterm: {}, index: {}] from {:x}", id,
                   raftLog->ZeroTermOnErrCompacted(raftLog->Term(m.Index)), m.Index, m.LogTerm, m.Index,
                   m.From);
    r.Index = m.Index;
    r.Reject = true;
    // Tells the leader where this log ends. With index 7 rejected and a last index of 3, a probing
    // leader resumes at 4 instead of stepping back one index at a time.
    r.RejectHint = raftLog->LastIndex();
  }
  Send(std::move(r));
}

void Raft::HandleHeartbeat(const Message& m) {
  raftLog->CommitTo(m.Commit);
  Message r;
  r.To = m.From;
  r.Type = MsgHeartbeatResp;
  r.Context = m.Context;
  Send(std::move(r));
}

void Raft::HandleSnapshot(const Message& m) {
  uint64_t sindex = m.Snapshot.Metadata.Index;
  uint64_t sterm = m.Snapshot.Metadata.Term;
  Message r;
  r.To = m.From;
  r.Type = MsgAppResp;
  if (Restore(m.Snapshot)) {
    logger->Infof("{:x} [commit: {}] restored snapshot [index: {}, term: {}]", id, raftLog->committed,
                  sindex, sterm);
    r.Index = raftLog->LastIndex();
  } else {
    logger->Infof("{:x} [commit: {}] ignored snapshot [index: {}, term: {}]", id, raftLog->committed,
                  sindex, sterm);
    r.Index = raftLog->committed;
  }
  Send(std::move(r));
}

bool Raft::Restore(const raftpb::Snapshot& s) {
  uint64_t si = s.Metadata.Index;
  uint64_t st = s.Metadata.Term;
  if (si <= raftLog->committed) return false;
  // The log already holds the snapshot's last entry, so replacing it would throw away entries
  // after that point; moving the commit index is enough.
  if (raftLog->MatchTerm(si, st)) {
    logger->Infof(
        "{:x} [commit: {}, lastindex: {}, lastterm: {}] fast-forwarded commit to snapshot [index: {}, "
        "term: {}]",
        id, raftLog->committed, raftLog->LastIndex(), raftLog->LastTerm(), si, st);
    raftLog->CommitTo(si);
    return false;
  }
  logger->Infof(
      "{:x} [commit: {}, lastindex: {}, lastterm: {}] starts to restore snapshot [index: {}, term: {}]",
      id, raftLog->committed, raftLog->LastIndex(), raftLog->LastTerm(), si, st);
  raftLog->Restore(s);
  // The membership comes from the snapshot as well, so members missing from it are dropped. The
  // member's own Match is the last index, while the others start at zero.
  prs.clear();
  for (uint64_t n : s.Metadata.ConfState.Nodes) {
    uint64_t match = 0;
    uint64_t next = raftLog->LastIndex() + 1;
    if (n == id) match = next - 1;
    SetProgress(n, match, next);
    logger->Infof("{:x} restored progress of {:x} [{}]", id, n, prs.at(n).String());
  }
  return true;
}

// ---- membership ----

void Raft::SetProgress(uint64_t pid, uint64_t match, uint64_t next) {
  prs.insert_or_assign(pid, Progress(match, next, static_cast<int>(maxInflight)));
}

// pendingConf is cleared even when the member already exists, so that the next change can be
// proposed. A repeated add leaves the known progress alone.
void Raft::AddNode(uint64_t pid) {
  pendingConf = false;
  if (prs.count(pid)) return;
  SetProgress(pid, 0, raftLog->LastIndex() + 1);
}

void Raft::RemoveNode(uint64_t pid) {
  DelProgress(pid);
  pendingConf = false;
  if (prs.empty()) return;
  // The quorum shrank; pending entries may now be committed.
  if (MaybeCommit()) BcastAppend();
  // A removed transferee cannot catch up any more, and an open transfer would go on dropping
  // proposals until the timeout.
  if (state == StateLeader && leadTransferee == pid) AbortLeaderTransfer();
}

}  // namespace unicorv::hoard::raft
