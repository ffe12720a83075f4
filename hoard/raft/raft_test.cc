/*
 * Drives the consensus state machine by hand, with no threads, clocks or sockets: time passes only
 * when a test calls Tick, and a message moves only when it is passed to Step. Single-member tests
 * step in hand-made messages, read the answers from the outbox and empty it so that later checks
 * see only new traffic. Tests that need a real exchange run several members over an in-memory
 * network that passes answers on until none are left. No node is running, so a test that needs
 * entries persisted, compacted or applied does that work itself. Several tests also write the
 * public fields directly to reach a state in few steps.
 */
#include "hoard/raft/raft.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <set>

#include "hoard/raft/errors.h"
#include "hoard/raft/test_util.h"

namespace unicorv::hoard::raft {
namespace {

using namespace raftpb;
using testing::CaptureLogger;
using testing::Ents;

// The default term 0 suits requests raised at the member itself, such as MsgHup or MsgProp, which
// skip the term comparison. Answers from peers should be given the term they belong to, because a
// lower one is treated as stale.
Message Msg(uint64_t from, uint64_t to, MessageType t, uint64_t term = 0) {
  Message m;
  m.From = from;
  m.To = to;
  m.Type = t;
  m.Term = term;
  return m;
}

// The entry carries no term or index; the leader that accepts the proposal assigns them. The
// message term stays 0, as for a local request.
Message Prop(uint64_t from, uint64_t to, std::string data = "data") {
  Message m = Msg(from, to, MsgProp);
  m.Entries.push_back(Entry{.Data = std::move(data)});
  return m;
}

// A moved-from vector is valid but has no specified content, so the clear is what guarantees an
// empty outbox for the next step.
std::vector<Message> Take(Raft& r) {
  std::vector<Message> out = std::move(r.msgs);
  r.msgs.clear();
  return out;
}

// Members stepped in one thread; Send delivers until no message is left.
class Network {
 public:
  // Each member gets a storage of its own but shares the logger. The tweak runs before the Raft is
  // built, since the constructor validates the configuration and aborts on a bad one.
  Network(std::vector<uint64_t> ids, std::function<void(Config&)> tweak = {}) {
    for (uint64_t id : ids) {
      storages[id] = std::make_unique<MemoryStorage>();
      Config c = testing::TestConfig(id, ids, 10, 1, storages[id].get(), &logger);
      if (tweak) tweak(c);
      peers[id] = std::make_unique<Raft>(c);
    }
  }

  // Delivery is first in, first out, and answers join the back of the queue, so all messages of
  // one round arrive before the answers to them. No ticks happen here: an election or heartbeat
  // round starts only from the message passed in. The Status of Step is discarded, so a refused
  // proposal goes unnoticed; step the member directly to check for refusal.
  void Send(Message first) {
    std::deque<Message> q{std::move(first)};
    while (!q.empty()) {
      Message m = std::move(q.front());
      q.pop_front();
      auto it = peers.find(m.To);
      // A cut member loses traffic both ways, and the test covers the first message too, so a
      // request whose From or To is cut is discarded before any member sees it.
      if (it == peers.end() || cut.count(m.From) || cut.count(m.To)) continue;
      if (drop_types.count(m.Type)) continue;
      (void)it->second->Step(std::move(m));
      // This takes the whole outbox, so messages left there by earlier direct calls on the member
      // are delivered along with the answers to this step.
      for (Message& out : Take(*it->second)) q.push_back(std::move(out));
    }
  }

  void Isolate(uint64_t id) { cut.insert(id); }
  // Only future traffic flows again. Messages discarded during the cut are gone, so a lagging
  // member catches up only when the leader next sends to it.
  void Recover() {
    cut.clear();
    drop_types.clear();
  }
  Raft& operator[](uint64_t id) { return *peers.at(id); }

  // The logger and the storages are declared before the members because each Raft holds raw
  // pointers to them. Members are destroyed in reverse order of declaration, so the peers go first
  // and no pointer outlives its target.
  CaptureLogger logger;
  std::map<uint64_t, std::unique_ptr<MemoryStorage>> storages;
  std::map<uint64_t, std::unique_ptr<Raft>> peers;
  std::set<uint64_t> cut;
  std::set<MessageType> drop_types;
};

// GoogleTest builds a new fixture for each test, so the storage starts empty. Within a test, all
// members from NewRaft share that one storage; tests that loop over cases therefore create a local
// MemoryStorage per round.
class RaftTest : public ::testing::Test {
 protected:
  std::unique_ptr<Raft> NewRaft(uint64_t id, std::vector<uint64_t> peers, int64_t election = 10,
                                std::function<void(Config&)> tweak = {}) {
    Config c = testing::TestConfig(id, std::move(peers), election, 1, &storage, &logger);
    if (tweak) tweak(c);
    return std::make_unique<Raft>(c);
  }

  // A leader of term 1 over {1, 2, 3}, with its outbox emptied.
  std::unique_ptr<Raft> Leader3(std::function<void(Config&)> tweak = {}) {
    auto r = NewRaft(1, {1, 2, 3}, 10, tweak);
    // Calling the transitions directly skips the vote exchange: the candidate step raises the term
    // from 0 to 1, and the leader step appends an empty entry at index 1. That entry is still
    // uncommitted on return, since neither follower has acknowledged it.
    r->BecomeCandidate();
    r->BecomeLeader();
    Take(*r);
    return r;
  }

  CaptureLogger logger;
  MemoryStorage storage;
};

TEST_F(RaftTest, ConfigValidationStopsAtTheFirstFailure) {
  struct Case {
    std::function<void(Config&)> tweak;
    std::string want;
  };
  // The first case breaks two rules at once and expects the ID message, which pins the order of
  // the checks. Each other case breaks a single rule of an otherwise valid configuration.
  const Case cases[] = {
      {[](Config& c) { c.ID = 0; c.HeartbeatTick = 0; }, "cannot use none as id"},
      {[](Config& c) { c.HeartbeatTick = 0; }, "heartbeat tick must be greater than 0"},
      {[](Config& c) { c.ElectionTick = c.HeartbeatTick; }, "election tick must be greater than heartbeat tick"},
      {[](Config& c) { c.Storage = nullptr; }, "storage cannot be nil"},
      {[](Config& c) { c.MaxInflightMsgs = 0; }, "max inflight messages must be greater than 0"},
      {[](Config& c) { c.ReadOnlyOption = ReadOnlyLease; },
       "CheckQuorum must be enabled when ReadOnlyOption is ReadOnlyLease"},
  };
  for (const Case& c : cases) {
    Config cfg = testing::TestConfig(1, {1}, 10, 1, &storage, &logger);
    c.tweak(cfg);
    EXPECT_EQ(cfg.Validate().message(), c.want);
  }
  Config ok = testing::TestConfig(1, {1}, 10, 1, &storage, nullptr);
  ok.ReadOnlyOption = ReadOnlyLease;
  ok.CheckQuorum = true;
  EXPECT_TRUE(ok.Validate().ok());
  // Validate writes to the configuration it checks: the null logger passed above has been replaced
  // by the package logger.
  EXPECT_EQ(ok.Logger, GetLogger());
  Config bad = testing::TestConfig(1, {1}, 10, 1, &storage, &logger);
  bad.ReadOnlyOption = ReadOnlyLease;
  // The constructor turns the same error into an abort. A death test runs its statement in a child
  // process, so the fixture here is untouched.
  EXPECT_DEATH(Raft{bad}, "CheckQuorum must be enabled");
}

TEST_F(RaftTest, RestoresHardStateAndRefusesPeersTwice) {
  ASSERT_TRUE(storage.Append(Ents({{1, 1}, {2, 2}, {3, 2}})).ok());
  storage.SetHardState(HardState{.Term = 3, .Vote = 2, .Commit = 2});
  auto r = NewRaft(1, {1, 2});
  EXPECT_EQ(r->Term, 3u);
  EXPECT_EQ(r->Vote, 2u);
  EXPECT_EQ(r->raftLog->committed, 2u);
  EXPECT_EQ(r->state, StateFollower);
  EXPECT_TRUE(logger.Has("INFO", "newRaft 1 [peers: [1,2], term: 3, commit: 2, applied: 0, lastindex: 3, lastterm: 2]"));

  // The log ends at index 3 and nothing is committed on loading, so a stored commit must lie in
  // [0, 3]; 9 would claim entries that the storage does not hold.
  storage.SetHardState(HardState{.Term = 3, .Commit = 9});
  EXPECT_DEATH(NewRaft(1, {1, 2}), "1 state.commit 9 is out of range \\[0, 3\\]");

  // The snapshot records the members in the storage. From then on a peer list is a second,
  // possibly conflicting source and aborts the start, while an empty list takes the members from
  // the storage.
  ConfState cs{.Nodes = {1, 2, 3}};
  storage.SetHardState(HardState{.Term = 3, .Commit = 2});
  ASSERT_TRUE(storage.CreateSnapshot(2, &cs, "").ok());
  EXPECT_DEATH(NewRaft(1, {1, 2}), "cannot specify both newRaft\\(peers\\) and ConfState.Nodes\\)");
  EXPECT_EQ(NewRaft(1, {})->Nodes(), cs.Nodes);
}

TEST_F(RaftTest, RandomizedElectionTimeoutRange) {
  auto r = NewRaft(1, {1, 2, 3});
  std::set<int64_t> seen;
  // With an election tick of 10 the draws cover 10 to 19, both included. In 2000 even draws, the
  // chance of missing either end is negligible, so the exact bounds can be checked without a fixed
  // seed. The set is ordered, so its ends are the smallest and largest draw.
  for (int i = 0; i < 2000; ++i) {
    r->ResetRandomizedElectionTimeout();
    seen.insert(r->randomizedElectionTimeout);
  }
  EXPECT_EQ(*seen.begin(), 10);
  EXPECT_EQ(*seen.rbegin(), 19);
}

TEST_F(RaftTest, SingleMemberElectsItselfAtOnce) {
  for (bool pre_vote : {false, true}) {
    MemoryStorage st;
    // The logger outlives each round, so it must be emptied: otherwise lines from an earlier round
    // could satisfy or break the checks of a later one.
    logger.Clear();
    Config c = testing::TestConfig(1, {1}, 10, 1, &st, &logger);
    c.PreVote = pre_vote;
    Raft r(c);
    ASSERT_TRUE(r.Step(Msg(1, 1, MsgHup)).ok());
    EXPECT_EQ(r.state, StateLeader);
    // The term is 1 in both rounds: the pre-election wins at term 0 without raising it, and only
    // the real election adds one.
    EXPECT_EQ(r.Term, 1u);
    EXPECT_EQ(r.Vote, 1u);
    EXPECT_TRUE(r.msgs.empty());
    EXPECT_EQ(r.raftLog->LastIndex(), 1u);
    EXPECT_EQ(r.raftLog->committed, 1u);  // its own match is the quorum
    EXPECT_TRUE(logger.Has("INFO", "1 is starting a new election at term 0"));
    EXPECT_TRUE(logger.Has("INFO", "1 received MsgVoteResp from 1 at term 1"));
    // Comparing with the flag checks both directions: the line must appear with PreVote and must
    // be absent without it.
    EXPECT_EQ(logger.Has("INFO", "1 became pre-candidate at term 0"), pre_vote);
    // A leader ignores MsgHup.
    ASSERT_TRUE(r.Step(Msg(1, 1, MsgHup)).ok());
    EXPECT_EQ(r.Term, 1u);
  }
}

TEST_F(RaftTest, CandidateCountsVotesAndRejections) {
  struct Case {
    std::vector<std::pair<uint64_t, bool>> answers;
    StateType want;
  };
  // Three members need two equal answers, and the candidate's own vote is the first grant. One
  // rejection leaves it at one to one, undecided; two rejections are a quorum against it; one
  // grant from either peer makes two and wins. In the last case the later grant from member 2 is
  // not counted, so the tally stays at one to one.
  const Case cases[] = {
      {{{2, false}}, StateCandidate},
      {{{2, false}, {3, false}}, StateFollower},
      {{{2, true}}, StateLeader},
      {{{2, false}, {3, true}}, StateLeader},
      {{{2, false}, {2, true}}, StateCandidate},  // a member's first answer counts
  };
  for (const Case& c : cases) {
    MemoryStorage st;
    Config cfg = testing::TestConfig(1, {1, 2, 3}, 10, 1, &st, &logger);
    Raft r(cfg);
    ASSERT_TRUE(r.Step(Msg(1, 1, MsgHup)).ok());
    ASSERT_EQ(r.state, StateCandidate);
    auto reqs = Take(r);
    // One request goes to each other member; the candidate's own vote is counted without a
    // message.
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].Type, MsgVote);
    EXPECT_EQ(reqs[0].Term, 1u);
    for (auto [from, granted] : c.answers) {
      Message m = Msg(from, 1, MsgVoteResp, 1);
      m.Reject = !granted;
      ASSERT_TRUE(r.Step(m).ok());
    }
    EXPECT_EQ(r.state, c.want);
    EXPECT_EQ(r.Term, 1u);
    if (c.want == StateLeader) {
      auto apps = Take(r);
      ASSERT_EQ(apps.size(), 2u);  // appends broadcast at once
      EXPECT_EQ(apps[0].Type, MsgApp);
    }
    // Losing tells the member that it did not win, not who did, so no leader is recorded.
    if (c.want == StateFollower) EXPECT_EQ(r.lead, None);
  }
}

TEST_F(RaftTest, VotingRules) {
  auto r = NewRaft(1, {1, 2, 3});
  // Index and log_term describe the last entry of the candidate's log, which the voter compares
  // with its own. Each request must yield exactly one answer; if none comes, an empty Message is
  // returned so that the test fails without reading past the vector.
  auto vote = [&](uint64_t from, MessageType t, uint64_t term, uint64_t index = 0, uint64_t log_term = 0) {
    Message m = Msg(from, 1, t, term);
    m.Index = index;
    m.LogTerm = log_term;
    EXPECT_TRUE(r->Step(m).ok());
    auto out = Take(*r);
    EXPECT_EQ(out.size(), 1u);
    return out.empty() ? Message{} : out[0];
  };
  Message a = vote(2, MsgVote, 1);
  EXPECT_FALSE(a.Reject);
  EXPECT_EQ(a.Type, MsgVoteResp);
  EXPECT_EQ(r->Vote, 2u);
  // Member 2 already has the vote of term 1, and a member gives one vote per term.
  EXPECT_TRUE(vote(3, MsgVote, 1).Reject);
  EXPECT_FALSE(vote(2, MsgVote, 1).Reject);  // the same candidate again

  // A pre-vote for a later term is granted on an up-to-date log and changes nothing.
  r->electionElapsed = 3;
  Message p = vote(3, MsgPreVote, 2);
  EXPECT_FALSE(p.Reject);
  EXPECT_EQ(p.Type, MsgPreVoteResp);
  EXPECT_EQ(r->Term, 1u);
  EXPECT_EQ(r->Vote, 2u);
  EXPECT_EQ(r->electionElapsed, 3);

  // A log behind ours loses.
  r->raftLog->Append(Ents({{1, 1}, {2, 1}}));
  // The candidate's log ends at index 1 and ours at index 2, both in term 1, so the vote is
  // refused. The higher term is adopted all the same.
  EXPECT_TRUE(vote(3, MsgVote, 2, 1, 1).Reject);
  EXPECT_EQ(r->Term, 2u);
  // An equally long log with the same last term counts as up to date. The vote can still be given
  // in term 2 because the refusal just before did not use it up.
  EXPECT_FALSE(vote(3, MsgVote, 2, 2, 1).Reject);
}

TEST_F(RaftTest, LeaseIgnoresUnforcedVotesUnderCheckQuorum) {
  auto r = NewRaft(1, {1, 2, 3}, 10, [](Config& c) { c.CheckQuorum = true; });
  r->BecomeFollower(1, 2);
  // Member 2 is a known leader heard from 4 ticks ago. With an election timeout of 10, the lease
  // has 10 - 4 = 6 ticks left, as the log line states. During that time a vote request gets no
  // answer and does not raise the term.
  r->electionElapsed = 4;
  ASSERT_TRUE(r->Step(Msg(3, 1, MsgVote, 2)).ok());
  EXPECT_TRUE(r->msgs.empty());
  EXPECT_EQ(r->Term, 1u);
  EXPECT_TRUE(logger.Has("INFO", "lease is not expired (remaining ticks: 6)"));

  Message forced = Msg(3, 1, MsgVote, 2);
  // The transfer context marks an election that the leader itself asked for, so the lease does not
  // hold it back.
  forced.Context = std::string(kCampaignTransfer);
  ASSERT_TRUE(r->Step(forced).ok());
  EXPECT_EQ(r->Term, 2u);
  EXPECT_EQ(r->Vote, 3u);
  EXPECT_EQ(Take(*r).size(), 1u);

  // A lower-term append is answered so that the stale leader learns the term.
  ASSERT_TRUE(r->Step(Msg(2, 1, MsgApp, 1)).ok());
  auto out = Take(*r);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Type, MsgAppResp);
  EXPECT_EQ(out[0].Term, 2u);
  EXPECT_EQ(out[0].To, 2u);
}

TEST_F(RaftTest, LowerTermAppendOnlyLoggedWithoutCheckQuorum) {
  auto r = NewRaft(1, {1, 2, 3});
  r->BecomeFollower(2, 2);
  // Without CheckQuorum the stale message leaves only a log line. Step still returns OK: being
  // ignored is not an error to the caller.
  ASSERT_TRUE(r->Step(Msg(3, 1, MsgHeartbeat, 1)).ok());
  EXPECT_TRUE(r->msgs.empty());
  EXPECT_TRUE(logger.Has("INFO", "1 [term: 2] ignored a MsgHeartbeat message with lower term from 3 [term: 1]"));
}

TEST_F(RaftTest, OnlyLeaderMessagesOfAHigherTermNameTheLeader) {
  struct Case {
    MessageType type;
    bool reject;
    uint64_t want_lead;
  };
  const Case cases[] = {
      {MsgApp, false, 2},          {MsgHeartbeat, false, 2},  {MsgAppResp, true, None},
      {MsgVoteResp, true, None},   {MsgHeartbeatResp, false, None},
      {MsgPreVoteResp, true, None}, {MsgReadIndexResp, false, None},
  };
  for (const Case& c : cases) {
    MemoryStorage st;
    Raft r(testing::TestConfig(1, {1, 2, 3}, 10, 1, &st, &logger));
    // The pre-election leaves the term at 0, so the jump to term 5 checked below comes from the
    // answer alone. The member must be a pre-candidate here because that is the state in which it
    // awaits such an answer.
    if (c.type == MsgPreVoteResp) {
      r.preVote = true;
      ASSERT_TRUE(r.Step(Msg(1, 1, MsgHup)).ok());
      ASSERT_EQ(r.state, StatePreCandidate);
    }
    Message m = Msg(2, 1, c.type, 5);
    m.Reject = c.reject;
    ASSERT_TRUE(r.Step(m).ok());
    EXPECT_EQ(r.Term, 5u) << ToString(c.type);
    EXPECT_EQ(r.state, StateFollower) << ToString(c.type);
    EXPECT_EQ(r.lead, c.want_lead) << ToString(c.type);
  }
}

TEST_F(RaftTest, PreCandidateForgetsLeaderAndOldVotes) {
  auto r = NewRaft(1, {1, 2, 3}, 10, [](Config& c) { c.PreVote = true; });
  r->BecomeFollower(1, None);
  ASSERT_TRUE(r->Step(Msg(1, 1, MsgHup)).ok());
  // One rejection against the member's own grant decides nothing among three, so it stays a
  // pre-candidate with both answers recorded.
  Message rej = Msg(2, 1, MsgPreVoteResp, 1);
  rej.Reject = true;
  ASSERT_TRUE(r->Step(rej).ok());
  ASSERT_EQ(r->state, StatePreCandidate);
  r->lead = 3;  // as if it had heard of a leader meanwhile
  // A second MsgHup starts the pre-election afresh, clearing the leader and the recorded answers;
  // only its own grant is put back.
  ASSERT_TRUE(r->Step(Msg(1, 1, MsgHup)).ok());
  EXPECT_EQ(r->state, StatePreCandidate);
  EXPECT_EQ(r->lead, None);
  // Member 2 may now grant: its earlier rejection no longer counts.
  EXPECT_EQ(r->votes, (std::map<uint64_t, bool>{{1, true}}));
  // A vote answer is not a pre-vote answer: a pre-candidate counts none.
  ASSERT_TRUE(r->Step(Msg(3, 1, MsgVoteResp, 1)).ok());
  EXPECT_EQ(r->state, StatePreCandidate);
  EXPECT_EQ(r->votes, (std::map<uint64_t, bool>{{1, true}}));
  // Two grants of three complete the pre-election. The real one follows in the same step, and only
  // now does the term rise from 1 to 2.
  ASSERT_TRUE(r->Step(Msg(2, 1, MsgPreVoteResp, 1)).ok());
  EXPECT_EQ(r->state, StateCandidate);
  EXPECT_EQ(r->Term, 2u);
  // A stale pre-vote answer means nothing to a candidate.
  Take(*r);
  ASSERT_TRUE(r->Step(Msg(3, 1, MsgPreVoteResp, 2)).ok());
  // The candidate's own vote plus this answer would make a quorum, so counting it by mistake would
  // show up here as StateLeader.
  EXPECT_EQ(r->state, StateCandidate);
}

TEST_F(RaftTest, NoCampaignWhileConfigChangesAwaitApplication) {
  auto r = NewRaft(1, {1, 2, 3});
  // Entry 1 is committed but not yet applied, so the member set is about to change. A campaign in
  // that gap would count votes against a set that is already outdated; AppliedTo below closes the
  // gap.
  r->raftLog->Append({Entry{.Term = 1, .Index = 1, .Type = EntryConfChange}});
  r->raftLog->CommitTo(1);
  ASSERT_TRUE(r->Step(Msg(1, 1, MsgHup)).ok());
  EXPECT_EQ(r->state, StateFollower);
  EXPECT_TRUE(logger.Has("WARN", "cannot campaign at term 0 since there are still 1 pending configuration changes"));
  r->raftLog->AppliedTo(1);
  ASSERT_TRUE(r->Step(Msg(1, 1, MsgHup)).ok());
  EXPECT_EQ(r->state, StateCandidate);
}

TEST_F(RaftTest, NonMemberNeverCampaignsFromTicks) {
  auto r = NewRaft(4, {1, 2, 3});
  // The longest randomized timeout is 19 ticks, so 100 ticks would start several elections if the
  // member were promotable. It is not, because its ID 4 has no progress record.
  for (int i = 0; i < 100; ++i) r->Tick();
  EXPECT_EQ(r->state, StateFollower);
  ASSERT_TRUE(r->Step(Msg(1, 4, MsgTimeoutNow, 0)).ok());
  EXPECT_TRUE(logger.Has("INFO", "4 received MsgTimeoutNow from 1 but is not promotable"));
  EXPECT_EQ(r->state, StateFollower);
}

TEST_F(RaftTest, DroppedProposalsAreReported) {
  auto follower = NewRaft(1, {1, 2, 3});
  EXPECT_EQ(follower->Step(Prop(1, 1)), ErrProposalDropped());
  follower->BecomeFollower(1, 2);
  ASSERT_TRUE(follower->Step(Prop(1, 1)).ok());
  auto fwd = Take(*follower);
  ASSERT_EQ(fwd.size(), 1u);
  EXPECT_EQ(fwd[0].To, 2u);
  // The forwarded proposal keeps term 0, so the leader takes it as a local request instead of
  // comparing terms.
  EXPECT_EQ(fwd[0].Term, 0u);

  auto cand = NewRaft(1, {1, 2, 3});
  cand->BecomeCandidate();
  EXPECT_EQ(cand->Step(Prop(1, 1)), ErrProposalDropped());

  auto leader = Leader3();
  leader->leadTransferee = 2;
  EXPECT_EQ(leader->Step(Prop(1, 1)), ErrProposalDropped());
  leader->leadTransferee = None;
  // A leader without a progress record of its own has been removed from the cluster and must not
  // accept new entries.
  leader->DelProgress(1);
  EXPECT_EQ(leader->Step(Prop(1, 1)), ErrProposalDropped());
  // The leader is still missing its own record here, yet the empty proposal aborts instead of
  // being dropped: the check for entries comes before the check for membership.
  EXPECT_DEATH((void)leader->Step(Msg(1, 1, MsgProp)), "1 stepped empty MsgProp");
}

TEST_F(RaftTest, FollowerForwardsAndDropsWithoutLeader) {
  auto r = NewRaft(1, {1, 2, 3});
  Message ri = Msg(1, 1, MsgReadIndex);
  ri.Entries.push_back(Entry{.Data = "ctx"});
  ASSERT_TRUE(r->Step(ri).ok());
  ASSERT_TRUE(r->Step(Msg(3, 1, MsgTransferLeader)).ok());
  EXPECT_TRUE(r->msgs.empty());
  EXPECT_TRUE(logger.Has("INFO", "no leader at term 0; dropping index reading msg"));
  EXPECT_TRUE(logger.Has("INFO", "no leader at term 0; dropping leader transfer msg"));

  r->BecomeFollower(1, 2);
  ASSERT_TRUE(r->Step(ri).ok());
  // A peer's request carries its term; forwarding must not trip over it.
  ASSERT_TRUE(r->Step(Msg(3, 1, MsgTransferLeader, 1)).ok());
  auto out = Take(*r);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].To, 2u);
  EXPECT_EQ(out[0].Term, 0u);
  EXPECT_EQ(out[1].To, 2u);
  EXPECT_EQ(out[1].Term, 1u);

  // A read answer must hold exactly one entry, whose data is the context of the request. With none
  // or two there is nothing to match it to, so no read state is recorded.
  for (size_t n : {0, 2}) {
    Message resp = Msg(2, 1, MsgReadIndexResp, 1);
    resp.Entries.resize(n);
    ASSERT_TRUE(r->Step(resp).ok());
    EXPECT_TRUE(r->readStates.empty());
  }
  EXPECT_TRUE(logger.Has("ERROR", "1 invalid format of MsgReadIndexResp from 2, entries count: 2"));
  Message resp = Msg(2, 1, MsgReadIndexResp, 1);
  resp.Index = 7;
  resp.Entries.push_back(Entry{.Data = "ctx"});
  ASSERT_TRUE(r->Step(resp).ok());
  EXPECT_EQ(r->readStates, (std::vector<ReadState>{{7, "ctx"}}));
}

TEST_F(RaftTest, ReplicationCommitsAndSnapshotsCatchUpALaggard) {
  Network net({1, 2, 3});
  net.Send(Msg(1, 1, MsgHup));
  ASSERT_EQ(net[1].state, StateLeader);
  net.Isolate(3);
  // The empty entry of the election is index 1, so five proposals fill 2 to 6. Members 1 and 2 are
  // a quorum of three and commit them without member 3.
  for (int i = 0; i < 5; ++i) net.Send(Prop(1, 1));
  EXPECT_EQ(net[1].raftLog->committed, 6u);
  EXPECT_EQ(net[2].raftLog->committed, 6u);
  EXPECT_EQ(net[3].raftLog->LastIndex(), 1u);

  // The leader compacts its log past what member 3 holds.
  Raft& leader = net[1];
  MemoryStorage& st = *net.storages[1];
  // This plays the node's part, and the order matters: the entries must be in the storage before
  // StableTo releases them from the unstable part, and before the snapshot at index 5 can be made.
  // After compaction only entry 6 remains, so the entry 2 that member 3 needs can come only from a
  // snapshot.
  ASSERT_TRUE(st.Append(leader.raftLog->UnstableEntries()).ok());
  leader.raftLog->StableTo(6, 1);
  ConfState cs{.Nodes = {1, 2, 3}};
  ASSERT_TRUE(st.CreateSnapshot(5, &cs, "snap").ok());
  ASSERT_TRUE(st.Compact(5).ok());

  net.Recover();
  // The leader sends a snapshot only to a member it has heard from recently and that is not
  // paused, so the test sets both conditions. Next is 2 because member 3 holds entry 1 alone.
  leader.prs.at(3).RecentActive = true;
  leader.prs.at(3).Next = 2;
  leader.prs.at(3).Paused = false;
  leader.SendAppend(3);
  auto out = Take(leader);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Type, MsgSnap);
  EXPECT_EQ(leader.prs.at(3).State, ProgressStateSnapshot);
  // The snapshot brings member 3 to index 5. Its answer releases it from the snapshot state, and
  // the leader then sends entry 6 as an ordinary append, which is why the match ends at 6 and not
  // 5.
  net.Send(out[0]);
  EXPECT_EQ(net[3].raftLog->committed, 6u);
  EXPECT_EQ(net[3].raftLog->LastIndex(), 6u);
  EXPECT_EQ(leader.prs.at(3).Match, 6u);
  EXPECT_EQ(leader.prs.at(3).State, ProgressStateReplicate);
}

TEST_F(RaftTest, SnapshotPostponedWhileInactiveOrNotReady) {
  class NotReady : public MemoryStorage {
   public:
    base::Result<raftpb::Snapshot> Snapshot() override { return ErrSnapshotNotReady(); }
  } st;
  // The snapshot metadata lists no members, so the peer list below does not conflict with the
  // storage. The log now starts at index 6, which puts entry 1 out of reach.
  ASSERT_TRUE(st.ApplySnapshot(raftpb::Snapshot{.Metadata = {.Index = 5, .Term = 1}}).ok());
  Raft r(testing::TestConfig(1, {1, 2}, 10, 1, &st, &logger));
  r.BecomeCandidate();
  r.BecomeLeader();
  Take(r);
  r.prs.at(2).Next = 1;  // needs compacted entries
  r.SendAppend(2);
  EXPECT_TRUE(r.msgs.empty());
  r.prs.at(2).RecentActive = true;
  r.SendAppend(2);
  EXPECT_TRUE(r.msgs.empty());
  // Both attempts, first to an inactive member and then without a ready snapshot, leave the
  // progress in the probe state, so a later SendAppend can simply try again.
  EXPECT_EQ(r.prs.at(2).State, ProgressStateProbe);
}

// The node's reports to the leader: a finished snapshot transfer resumes
// probing (past the snapshot on success, from the match on failure) but
// waits for the member's next answer; a report for a member not receiving
// a snapshot is ignored. An undeliverable message sends a replicating
// member back to probing.
TEST_F(RaftTest, SnapshotStatusAndUnreachableReports) {
  auto r = Leader3();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(r->Step(Prop(1, 1)).ok());
  Take(*r);
  // References into a std::map stay valid until their element is erased, so this one holds across
  // all the steps below.
  Progress& pr = r->prs.at(2);
  auto report = [&](MessageType t, bool reject) {
    Message m = Msg(2, 1, t);
    m.Reject = reject;
    ASSERT_TRUE(r->Step(m).ok());
  };

  pr.Match = 1;
  pr.BecomeProbe();
  report(MsgSnapStatus, true);
  EXPECT_EQ(pr.State, ProgressStateProbe) << "no snapshot under way: ignored";
  EXPECT_EQ(pr.Next, 2u);
  EXPECT_FALSE(pr.Paused);

  // The match is 1 and the snapshot covers up to 3. A failure resumes at match + 1 = 2; a success
  // resumes behind the snapshot at 3 + 1 = 4.
  struct Case {
    bool reject;
    uint64_t next;
    const char* line;
  } cases[] = {
      {true, 2, "1 snapshot failed, resumed sending replication messages to 2 [next = 2, match = 1, state = "
                "ProgressStateProbe, waiting = false, pendingSnapshot = 0]"},
      {false, 4, "1 snapshot succeeded, resumed sending replication messages to 2 [next = 4, match = 1, state = "
                 "ProgressStateProbe, waiting = false, pendingSnapshot = 0]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reject ? "failed" : "succeeded");
    pr.BecomeSnapshot(3);
    logger.Clear();
    report(MsgSnapStatus, c.reject);
    EXPECT_EQ(pr.State, ProgressStateProbe);
    EXPECT_EQ(pr.Next, c.next);
    EXPECT_EQ(pr.PendingSnapshot, 0u);
    EXPECT_TRUE(logger.Has("DEBUG", c.line)) << (logger.lines.empty() ? "" : logger.lines.back());
    // Paused: a proposal sends the member nothing until it answers.
    EXPECT_TRUE(pr.IsPaused());
    ASSERT_TRUE(r->Step(Prop(1, 1)).ok());
    for (const Message& m : Take(*r)) EXPECT_FALSE(m.To == 2 && m.Type == MsgApp) << "sent while paused";
    ASSERT_TRUE(r->Step(Msg(2, 1, MsgHeartbeatResp, 1)).ok());
    auto out = Take(*r);
    ASSERT_TRUE(std::any_of(out.begin(), out.end(), [&](const Message& m) {
      // The Index of an append names the entry before the ones it carries, hence Next - 1: 1 after
      // the failure and 3 after the success.
      return m.To == 2 && m.Type == MsgApp && m.Index == c.next - 1;
    })) << "no append from the resumed index";
    pr.Match = 1;
  }

  // Unreachable: a replicating member probes again; any other state stays.
  pr.BecomeReplicate();
  logger.Clear();
  // While replicating, Next runs ahead on the assumption that messages arrive. After a lost one
  // the leader returns to probing from match + 1 = 2.
  report(MsgUnreachable, false);
  EXPECT_EQ(pr.State, ProgressStateProbe);
  EXPECT_TRUE(logger.Has("DEBUG", "1 failed to send message to 2 because it is unreachable [next = 2, match = 1, "
                                  "state = ProgressStateProbe"));
  pr.BecomeSnapshot(9);
  report(MsgUnreachable, false);
  EXPECT_EQ(pr.State, ProgressStateSnapshot);
  EXPECT_EQ(pr.PendingSnapshot, 9u);
}

TEST_F(RaftTest, FlowControlWindow) {
  auto r = Leader3([](Config& c) { c.MaxInflightMsgs = 3; });
  Progress& pr = r->prs.at(2);
  pr.BecomeReplicate();
  // The proposals take indexes 2 to 6. Three appends, ending at 2, 3 and 4, fill the window; the
  // later entries wait in the log.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(r->Step(Prop(1, 1)).ok());
  // Counting also empties the outbox, so each call reports only the appends sent since the
  // previous one.
  auto to2 = [&] {
    int n = 0;
    for (const Message& m : Take(*r)) n += m.To == 2 && m.Type == MsgApp ? 1 : 0;
    return n;
  };
  EXPECT_EQ(to2(), 3);
  EXPECT_TRUE(pr.IsPaused());
  // A heartbeat response frees the oldest slot and lets one more through.
  ASSERT_TRUE(r->Step(Msg(2, 1, MsgHeartbeatResp, 1)).ok());
  EXPECT_EQ(to2(), 1);
  EXPECT_TRUE(pr.IsPaused());
  // Acknowledging the third proposal frees everything up to it.
  Message ack = Msg(2, 1, MsgAppResp, 1);
  ack.Index = 4;
  ASSERT_TRUE(r->Step(ack).ok());
  // The heartbeat answer released the append ending at 2 and one more was sent. The
  // acknowledgement of 4 releases those ending at 3 and 4, which leaves that newer append in
  // flight.
  EXPECT_EQ(pr.ins.count(), 1);
  EXPECT_GE(to2(), 1);

  // Heartbeats never announce a commit beyond the member's match.
  r->raftLog->CommitTo(6);
  // The log is committed to 6 but the match is set to 3, so the heartbeat carries min(3, 6) = 3:
  // the leader cannot know that the member holds anything later.
  pr.Match = 3;
  r->BcastHeartbeat();
  for (const Message& m : Take(*r)) {
    if (m.To == 2) EXPECT_EQ(m.Commit, 3u);
  }
}

TEST_F(RaftTest, RejectionsRewindProgress) {
  auto r = Leader3();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(r->Step(Prop(1, 1)).ok());
  Take(*r);
  Progress& pr = r->prs.at(2);
  pr.BecomeReplicate();
  pr.Match = 2;
  pr.Next = 5;
  Message rej = Msg(2, 1, MsgAppResp, 1);
  rej.Reject = true;
  // Index 2 is not above the match, so the member has already confirmed that entry and the
  // rejection must be an old message arriving late.
  rej.Index = 2;  // stale
  ASSERT_TRUE(r->Step(rej).ok());
  EXPECT_EQ(pr.State, ProgressStateReplicate);
  EXPECT_TRUE(r->msgs.empty());
  rej.Index = 4;
  rej.RejectHint = 2;
  ASSERT_TRUE(r->Step(rej).ok());
  EXPECT_EQ(pr.State, ProgressStateProbe);
  // Everything up to the match of 2 is known to be held, so the retry starts at 3 and names entry
  // 2 as its predecessor.
  EXPECT_EQ(pr.Next, 3u);
  auto out = Take(*r);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Index, 2u);
}

TEST_F(RaftTest, LeaderCommitsOnlyEntriesOfItsOwnTerm) {
  // Member 1 holds an entry of term 1 that nobody committed, then wins term 3.
  ASSERT_TRUE(storage.Append(Ents({{1, 1}})).ok());
  storage.SetHardState(HardState{.Term = 2});
  auto r = NewRaft(1, {1, 2, 3});
  r->BecomeCandidate();
  r->BecomeLeader();  // appends the empty entry 2 of term 3
  Take(*r);
  Message ack = Msg(2, 1, MsgAppResp, 3);
  ack.Index = 1;  // member 2 holds entry 1 only: a quorum holds it
  ASSERT_TRUE(r->Step(ack).ok());
  // Copies on a quorum are not enough for an entry of an older term, since a later leader could
  // still overwrite it. Once entry 2, of the leader's own term 3, reaches a quorum, both commit
  // together.
  EXPECT_EQ(r->raftLog->committed, 0u);
  ack.Index = 2;
  ASSERT_TRUE(r->Step(ack).ok());
  EXPECT_EQ(r->raftLog->committed, 2u);
}

TEST_F(RaftTest, FollowerAppendAndSnapshotAnswers) {
  auto r = NewRaft(1, {1, 2});
  r->BecomeFollower(2, 2);
  r->raftLog->Append(Ents({{1, 1}, {2, 1}, {3, 2}}));
  r->raftLog->CommitTo(2);
  Message app = Msg(2, 1, MsgApp, 2);
  app.Index = 1;
  app.LogTerm = 1;
  ASSERT_TRUE(r->Step(app).ok());  // below commit: answered with the commit index
  auto out = Take(*r);
  // The append's predecessor, entry 1, lies below the commit index 2. Committed entries cannot
  // conflict, so the follower reports its commit index and lets the leader skip ahead.
  EXPECT_EQ(out[0].Index, 2u);
  EXPECT_FALSE(out[0].Reject);

  // The follower's entry 3 has term 2, not 9, so the logs differ there. The rejection repeats the
  // index asked about and hints at the follower's last index, here also 3.
  app.Index = 3;
  app.LogTerm = 9;
  ASSERT_TRUE(r->Step(app).ok());
  out = Take(*r);
  EXPECT_TRUE(out[0].Reject);
  EXPECT_EQ(out[0].Index, 3u);
  EXPECT_EQ(out[0].RejectHint, 3u);

  Message snap = Msg(2, 1, MsgSnap, 2);
  snap.Snapshot.Metadata = {.ConfState = {.Nodes = {1, 2}}, .Index = 2, .Term = 1};
  ASSERT_TRUE(r->Step(snap).ok());  // at or below commit: ignored
  EXPECT_EQ(Take(*r)[0].Index, 2u);
  // Entry 3 of term 2 is already in the log, so taking the snapshot in would discard matching
  // entries for nothing.
  snap.Snapshot.Metadata.Index = 3;
  snap.Snapshot.Metadata.Term = 2;
  ASSERT_TRUE(r->Step(snap).ok());  // already held: only the commit moves
  EXPECT_EQ(Take(*r)[0].Index, 3u);
  EXPECT_EQ(r->raftLog->committed, 3u);
  EXPECT_FALSE(r->raftLog->unstable.snapshot);
  // Index 10 lies beyond the last entry, 3, so the snapshot replaces the log, which then continues
  // at 11.
  snap.Snapshot.Metadata.Index = 10;
  ASSERT_TRUE(r->Step(snap).ok());
  EXPECT_EQ(Take(*r)[0].Index, 10u);
  EXPECT_EQ(r->raftLog->committed, 10u);
  EXPECT_EQ(r->raftLog->FirstIndex(), 11u);
}

TEST_F(RaftTest, ConfigurationProposals) {
  auto r = Leader3();
  Message m = Prop(1, 1);
  // Only one configuration change may be pending. The second is turned into an empty normal entry
  // instead of being removed, so the proposal still takes indexes 2 and 3.
  m.Entries = {Entry{.Type = EntryConfChange, .Data = "a"}, Entry{.Type = EntryConfChange, .Data = "b"}};
  ASSERT_TRUE(r->Step(m).ok());
  auto ents = *r->raftLog->Entries(2, kNoLimit);
  ASSERT_EQ(ents.size(), 2u);
  EXPECT_EQ(ents[0].Type, EntryConfChange);
  EXPECT_EQ(ents[1].Type, EntryNormal);
  EXPECT_FALSE(ents[1].Data);
  EXPECT_TRUE(r->pendingConf);
  r->AddNode(2);  // present already: only clears the flag
  EXPECT_FALSE(r->pendingConf);
  EXPECT_EQ(r->Nodes(), (std::vector<uint64_t>{1, 2, 3}));
  r->AddNode(4);
  EXPECT_EQ(r->prs.at(4).Next, r->raftLog->LastIndex() + 1);

  // Removing members shrinks the quorum, which may commit pending entries.
  Take(*r);
  EXPECT_EQ(r->raftLog->committed, 0u);
  // With four members the quorum is three. Removing 2 and 3 leaves {1, 4}, whose quorum of two
  // still needs member 4, which has acknowledged nothing. Removing 4 leaves the leader alone, and
  // its own match of 3 commits the whole log.
  r->RemoveNode(2);
  r->RemoveNode(3);
  r->RemoveNode(4);
  EXPECT_EQ(r->raftLog->committed, 3u);
  r->RemoveNode(1);
  EXPECT_TRUE(r->prs.empty());

  // A new leader over an uncommitted configuration entry keeps it pending.
  MemoryStorage st;
  // The new leader cannot tell whether this inherited change will commit, so it has to refuse
  // further changes until it is settled.
  ASSERT_TRUE(st.Append({Entry{.Term = 1, .Index = 1, .Type = EntryConfChange}}).ok());
  Raft l(testing::TestConfig(1, {1, 2}, 10, 1, &st, &logger));
  l.BecomeCandidate();
  l.BecomeLeader();
  EXPECT_TRUE(l.pendingConf);
}

TEST_F(RaftTest, LeadershipTransfer) {
  Network net({1, 2, 3});
  net.Send(Msg(1, 1, MsgHup));
  net.Send(Prop(1, 1));
  ASSERT_EQ(net[2].raftLog->LastIndex(), 2u);
  // To the leader itself: nothing happens.
  net.Send(Msg(1, 1, MsgTransferLeader));
  EXPECT_EQ(net[1].state, StateLeader);
  // The sender of MsgTransferLeader is the member that is to take over. Member 2 already holds the
  // full log, so it can be told to campaign at once.
  net.Send(Msg(2, 1, MsgTransferLeader));
  EXPECT_EQ(net[2].state, StateLeader);
  EXPECT_EQ(net[1].state, StateFollower);
  EXPECT_EQ(net[1].lead, 2u);

  // A transfer to a member that never catches up is abandoned after an
  // election timeout; proposals are refused meanwhile.
  Raft& leader = net[2];
  ASSERT_TRUE(leader.Step(Msg(3, 2, MsgTransferLeader)).ok());
  leader.msgs.clear();  // never delivered
  EXPECT_EQ(leader.leadTransferee, 3u);
  EXPECT_EQ(leader.Step(Prop(2, 2)), ErrProposalDropped());
  // The transfer is bounded by the plain election timeout of 10 ticks, not the randomized one, so
  // exactly 10 ticks are enough.
  for (int i = 0; i < 10; ++i) leader.Tick();
  EXPECT_EQ(leader.leadTransferee, None);
  EXPECT_TRUE(leader.Step(Prop(2, 2)).ok());
}

TEST_F(RaftTest, CheckQuorumStepsDownWithoutActiveQuorum) {
  auto r = Leader3([](Config& c) { c.CheckQuorum = true; });
  for (int i = 0; i < 9; ++i) r->Tick();
  // The answer marks member 2 as active. The tenth tick runs the check: the leader and member 2
  // are two of three, so it stays. The check also clears the marks, and ten silent ticks later
  // only the leader itself counts.
  ASSERT_TRUE(r->Step(Msg(2, 1, MsgHeartbeatResp, 1)).ok());
  r->Tick();  // election timeout: 2 was active
  EXPECT_EQ(r->state, StateLeader);
  for (int i = 0; i < 10; ++i) r->Tick();
  EXPECT_EQ(r->state, StateFollower);
  EXPECT_EQ(r->lead, None);
  EXPECT_EQ(r->Term, 1u);
}

TEST_F(RaftTest, ReadIndexSingleMemberAnswersAtOnce) {
  auto r = NewRaft(1, {1});
  ASSERT_TRUE(r->Step(Msg(1, 1, MsgHup)).ok());
  // A request from None counts as local, so its result goes into readStates and no message is
  // sent.
  Message m = Msg(None, 1, MsgReadIndex);
  m.Entries.push_back(Entry{.Data = "r1"});
  ASSERT_TRUE(r->Step(m).ok());
  EXPECT_EQ(r->readStates, (std::vector<ReadState>{{1, "r1"}}));
}

TEST_F(RaftTest, ReadIndexQuorumWaitsForAHeartbeatAck) {
  auto r = Leader3();
  auto read = [&](uint64_t from, std::string ctx) {
    Message m = Msg(from, 1, MsgReadIndex);
    m.Entries.push_back(Entry{.Data = std::move(ctx)});
    EXPECT_TRUE(r->Step(m).ok());
  };
  // Nothing of the leader's term is committed yet: dropped.
  read(None, "early");
  // Until an entry of its own term commits, a new leader's commit index may trail what an earlier
  // leader committed, so it cannot serve reads from it.
  EXPECT_TRUE(r->msgs.empty());
  EXPECT_TRUE(r->readOnly->readIndexQueue.empty());

  Message ack = Msg(2, 1, MsgAppResp, 1);
  ack.Index = 1;
  ASSERT_TRUE(r->Step(ack).ok());
  ASSERT_EQ(r->raftLog->committed, 1u);
  Take(*r);

  read(None, "a");
  read(3, "b");
  read(None, "a");  // already pending
  EXPECT_EQ(r->readOnly->readIndexQueue.size(), 2u);
  auto hbs = Take(*r);
  // Three requests times two followers give six heartbeats. The repeated "a" is not queued twice
  // but still triggers a round.
  ASSERT_EQ(hbs.size(), 6u);  // every request broadcasts
  EXPECT_EQ(*hbs[0].Context, "a");

  Message hb = Msg(2, 1, MsgHeartbeatResp, 1);
  hb.Context = "unknown";
  ASSERT_TRUE(r->Step(hb).ok());
  EXPECT_TRUE(r->readStates.empty());
  hb.Context = "b";  // confirms "b" and the older "a"
  ASSERT_TRUE(r->Step(hb).ok());
  // Each result goes back to where the request came from: the local "a" becomes a read state,
  // while "b" from member 3 is answered by message. Both carry index 1, the commit index when they
  // were registered.
  EXPECT_EQ(r->readStates, (std::vector<ReadState>{{1, "a"}}));
  auto out = Take(*r);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Type, MsgReadIndexResp);
  EXPECT_EQ(out[0].To, 3u);
  EXPECT_EQ(out[0].Index, 1u);
  EXPECT_TRUE(r->readOnly->pendingReadIndex.empty());
}

// A read registered in one term must not be answered in a later one: its
// index may trail what another leader committed meanwhile.
TEST_F(RaftTest, ReadIndexPendingRequestsDieWithTheirTerm) {
  auto r = Leader3();
  Message ack = Msg(2, 1, MsgAppResp, 1);
  ack.Index = 1;
  ASSERT_TRUE(r->Step(ack).ok());
  Message m = Msg(None, 1, MsgReadIndex);
  m.Entries.push_back(Entry{.Data = "p"});
  ASSERT_TRUE(r->Step(m).ok());
  ASSERT_EQ(r->readOnly->readIndexQueue.size(), 1u);

  // Deposed, then elected again: the heartbeat ack that would have
  // confirmed the read arrives only now.
  r->BecomeFollower(2, 2);
  r->BecomeCandidate();
  r->BecomeLeader();
  Take(*r);
  // The answer carries the leader's present term, so it passes the term check. Only the clearing
  // of pending reads on the change of term keeps "p" from being answered.
  Message hb = Msg(2, 1, MsgHeartbeatResp, r->Term);
  hb.Context = "p";
  ASSERT_TRUE(r->Step(hb).ok());
  EXPECT_TRUE(r->readStates.empty());
  for (const Message& out : Take(*r)) EXPECT_NE(out.Type, MsgReadIndexResp);
}

TEST_F(RaftTest, ReadIndexLease) {
  auto r = Leader3([](Config& c) {
    c.CheckQuorum = true;
    c.ReadOnlyOption = ReadOnlyLease;
  });
  Message ack = Msg(2, 1, MsgAppResp, 1);
  ack.Index = 1;
  ASSERT_TRUE(r->Step(ack).ok());
  Take(*r);
  Message local = Msg(None, 1, MsgReadIndex);
  local.Entries.push_back(Entry{.Data = "l"});
  // Under the lease the commit index is returned within the same step. No heartbeat round is
  // started, so the remote request below yields a single message.
  ASSERT_TRUE(r->Step(local).ok());
  EXPECT_EQ(r->readStates, (std::vector<ReadState>{{1, "l"}}));
  Message remote = Msg(3, 1, MsgReadIndex);
  remote.Entries.push_back(Entry{.Data = "r"});
  ASSERT_TRUE(r->Step(remote).ok());
  auto out = Take(*r);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].Type, MsgReadIndexResp);
  EXPECT_EQ(out[0].Index, 1u);
}

TEST(StatusJson, Format) {
  // Member IDs are written as hexadecimal strings, so 10 becomes "a" and the progress key 0x1f
  // becomes "1f", while term, commit, match and next are plain decimal numbers.
  Status s;
  s.ID = 10;
  s.Term = 2;
  s.Vote = 1;
  s.Commit = 5;
  s.Lead = 1;
  EXPECT_EQ(s.String(),
            R"({"id":"a","term":2,"vote":"1","commit":5,"lead":"1","raftState":"StateFollower","progress":{}})");
  s.RaftState = StateLeader;
  Progress p(4, 5, 1);
  p.State = ProgressStateReplicate;
  s.Progress.emplace(0x1f, p);
  EXPECT_EQ(s.MarshalJSON(),
            R"({"id":"a","term":2,"vote":"1","commit":5,"lead":"1","raftState":"StateLeader","progress":{"1f":{"match":4,"next":5,"state":"ProgressStateReplicate"}}})");
  EXPECT_EQ(MarshalJSON(StatePreCandidate), "\"StatePreCandidate\"");
}

}  // namespace
}  // namespace unicorv::hoard::raft
