#include "base/mutex.h"
#include "hoard/raft/node.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <future>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "base/stop.h"
#include "hoard/raft/test_util.h"

namespace unicorv::hoard::raft {
namespace {

using namespace raftpb;
using namespace std::chrono_literals;
using testing::CaptureLogger;

// A guard against hangs, never a timing assertion.
Context Guard() { return Context::WithTimeout(10s); }

Context Expired() { return Context::WithDeadline(Context::Clock::now() - 1s); }

// Thread-safe wrapper: the loop and the test both log.
class SafeLogger : public CaptureLogger {
 public:
  void Info(std::string_view m) override {
    base::MutexLock l(mu);
    CaptureLogger::Info(m);
  }
  void Warning(std::string_view m) override {
    base::MutexLock l(mu);
    CaptureLogger::Warning(m);
  }
  void Debug(std::string_view m) override {
    base::MutexLock l(mu);
    CaptureLogger::Debug(m);
  }
  void Error(std::string_view m) override {
    base::MutexLock l(mu);
    CaptureLogger::Error(m);
  }
  bool HasLine(std::string_view level, std::string_view text) {
    base::MutexLock l(mu);
    return Has(level, text);
  }
  base::Mutex mu;
};

// Collects the verdicts of asynchronous proposals.
struct Verdicts {
  std::function<void(const base::Status&)> Slot(int i) {
    return [this, i](const base::Status& st) {
      base::MutexLock l(mu);
      got[i].push_back(st);
      cv.NotifyAll();
    };
  }
  // Waits until `n` proposals have their verdict; each must have exactly one.
  std::map<int, base::Status> Await(size_t n) {
    base::MutexLock l(mu);
    cv.WaitFor(l, 10s, [&] { return got.size() >= n; });
    std::map<int, base::Status> one;
    for (auto& [i, v] : got) {
      EXPECT_EQ(v.size(), 1u) << "proposal " << i;
      one[i] = v.front();
    }
    return one;
  }
  base::Mutex mu;
  base::CondVar cv;
  std::map<int, std::vector<base::Status>> got;
};

class NodeTest : public ::testing::Test {
 protected:
  Config Cfg(uint64_t id) {
    Config c = testing::TestConfig(id, {}, 10, 1, &storage, &logger);
    return c;
  }

  // Does the application's part for one batch.
  Ready Handle(Node& n) {
    auto rd = n.Ready(Guard());
    EXPECT_TRUE(rd.ok()) << rd.status().ToString();
    if (!rd.ok()) return Ready{};
    if (!IsEmptyHardState(rd->HardState)) storage.SetHardState(rd->HardState);
    EXPECT_TRUE(storage.Append(rd->Entries).ok());
    for (const Entry& e : rd->CommittedEntries) {
      if (e.Type == EntryConfChange) {
        ConfChange cc;
        EXPECT_TRUE(cc.Unmarshal(*e.Data).ok());
        n.ApplyConfChange(cc);
      }
    }
    n.Advance();
    return std::move(rd).value();
  }

  // A started single-member node that has become leader.
  std::unique_ptr<Node> SingleLeader() {
    auto n = StartNode(Cfg(1), {Peer{.ID = 1}});
    Handle(*n);
    EXPECT_TRUE(n->Campaign(Guard()).ok());
    // Until the leader's empty entry is applied.
    for (int i = 0; i < 10; ++i) {
      raft::Status st = n->Status();
      if (st.RaftState == StateLeader && st.Applied == st.Commit) break;
      Handle(*n);
    }
    EXPECT_EQ(n->Status().RaftState, StateLeader);
    return n;
  }

  SafeLogger logger;
  MemoryStorage storage;
};

TEST_F(NodeTest, StartCommitsBootstrapEntries) {
  auto n = StartNode(Cfg(1), {Peer{.ID = 1}, Peer{.ID = 2, .Context = "ctx"}, Peer{.ID = 3}});
  auto rd = n->Ready(Guard());
  ASSERT_TRUE(rd.ok());
  EXPECT_EQ(rd->HardState, (HardState{.Term = 1, .Vote = 0, .Commit = 3}));
  ASSERT_EQ(rd->Entries.size(), 3u);
  EXPECT_EQ(rd->CommittedEntries, rd->Entries);
  EXPECT_FALSE(rd->SoftState);  // still a follower without a leader
  ConfChange cc;
  ASSERT_TRUE(cc.Unmarshal(*rd->Entries[1].Data).ok());
  EXPECT_EQ(cc, (ConfChange{.ID = 0, .Type = ConfChangeAddNode, .NodeID = 2, .Context = "ctx"}));
  EXPECT_EQ(rd->Entries[2].Index, 3u);
  EXPECT_EQ(rd->Entries[2].Term, 1u);

  // No second batch while this one is outstanding.
  EXPECT_EQ(n->Ready(Expired()).status().message(), "context deadline exceeded");
  ASSERT_TRUE(storage.Append(rd->Entries).ok());
  n->Advance();
  EXPECT_EQ(n->ApplyConfChange(ConfChange{.NodeID = 0}).Nodes, (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(n->Status().Applied, 3u);
}

TEST_F(NodeTest, RestartOffersTheStoredHardState) {
  std::vector<Entry> ents;
  for (uint64_t i = 1; i <= 10; ++i) ents.push_back(Entry{.Term = 1, .Index = i});
  ASSERT_TRUE(storage.Append(ents).ok());
  HardState hs{.Term = 5, .Vote = 1, .Commit = 10};
  storage.SetHardState(hs);
  auto n = RestartNode(Cfg(1));
  auto rd = n->Ready(Guard());
  ASSERT_TRUE(rd.ok());
  EXPECT_EQ(rd->HardState, hs);
  EXPECT_EQ(rd->CommittedEntries.size(), 10u);
  EXPECT_TRUE(rd->Entries.empty());
}

TEST_F(NodeTest, SingleMemberProposalsCommitAndGroupIntoOneBatch) {
  auto n = SingleLeader();
  ASSERT_TRUE(n->Propose(Guard(), "one").ok());
  Ready rd = Handle(*n);
  ASSERT_EQ(rd.Entries.size(), 1u);
  EXPECT_EQ(*rd.Entries[0].Data, "one");
  EXPECT_EQ(rd.CommittedEntries, rd.Entries);

  // While the application works on a batch, proposals keep being accepted;
  // the next batch carries all of them.
  ASSERT_TRUE(n->Propose(Guard(), "first").ok());
  auto held = n->Ready(Guard());
  ASSERT_TRUE(held.ok());
  constexpr int kProposers = 16, kEach = 8;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kProposers; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        if (!n->Propose(Guard(), "p" + std::to_string(t) + "." + std::to_string(i)).ok()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_TRUE(storage.Append(held->Entries).ok());
  n->Advance();
  Ready batch = Handle(*n);
  EXPECT_EQ(batch.Entries.size(), static_cast<size_t>(kProposers * kEach));
  EXPECT_EQ(batch.CommittedEntries.size(), static_cast<size_t>(kProposers * kEach));
  // Proposals stepped together still reach the log in each proposer's order.
  std::vector<int> next(kProposers, 0);
  for (const Entry& e : batch.Entries) {
    int t = 0, i = 0;
    ASSERT_EQ(std::sscanf(e.Data->c_str(), "p%d.%d", &t, &i), 2) << *e.Data;
    EXPECT_EQ(i, next[t]++) << "proposer " << t;
  }
  EXPECT_EQ(n->Status().Progress.size(), 1u);
}

TEST_F(NodeTest, AdvanceAcknowledgesOnlyTheBatchTaken) {
  auto n = SingleLeader();
  ASSERT_TRUE(n->Propose(Guard(), "a").ok());
  Ready a = Handle(*n);
  ASSERT_EQ(a.Entries.size(), 1u);
  n->Advance();  // a second time: nothing is outstanding
  ASSERT_TRUE(n->Propose(Guard(), "b").ok());
  auto b = n->Ready(Guard());
  ASSERT_TRUE(b.ok());
  ASSERT_EQ(b->Entries.size(), 1u);
  EXPECT_EQ(*b->Entries[0].Data, "b");
  // Not acknowledged yet, so no further batch may come, however long "c"
  // waits.
  ASSERT_TRUE(n->Propose(Guard(), "c").ok());
  EXPECT_EQ(n->Ready(Context::WithTimeout(100ms)).status().message(), "context deadline exceeded");
  // What is handed over after Advance finds the batch acknowledged.
  ASSERT_TRUE(storage.Append(b->Entries).ok());
  n->Advance();
  EXPECT_EQ(n->Status().Applied, b->Entries[0].Index);
  auto c = n->Ready(Guard());
  ASSERT_TRUE(c.ok());
  ASSERT_EQ(c->Entries.size(), 1u);
  EXPECT_EQ(*c->Entries[0].Data, "c");
}

TEST_F(NodeTest, ManyProposersEachGetTheirVerdict) {
  // Batches of many waiters woken in turn: a lost wake-up shows as a caller
  // that runs into its guard deadline.
  auto n = SingleLeader();
  std::atomic<bool> stop{false};
  std::thread app([&] {
    while (!stop) {
      auto rd = n->Ready(Context::WithTimeout(10ms));
      if (!rd.ok()) continue;
      EXPECT_TRUE(storage.Append(rd->Entries).ok());
      n->Advance();
    }
  });
  constexpr int kProposers = 256, kEach = 100;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kProposers; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        if (!n->Propose(Guard(), "x").ok()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  stop = true;
  app.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(NodeTest, AsyncProposalsAndReadsRacingTheApplicationAllLand) {
  // Proposers and read-index callers step the node on their own threads
  // when it is idle, the application's Ready and Advance too: a proposal
  // queued while another thread held the node must still be stepped (a lost
  // one shows as a missing entry), each exactly once, in its proposer's
  // order, and every read index must come back as a read state.
  auto n = SingleLeader();
  constexpr int kProposers = 32, kEach = 200, kReads = 300;
  std::atomic<bool> stop{false};
  base::Mutex mu;
  base::CondVar landed;
  std::vector<std::string> logged GUARDED_BY(mu);
  std::set<std::string> read_back GUARDED_BY(mu);
  std::thread app([&] {
    while (!stop) {
      auto rd = n->Ready(Context::WithTimeout(10ms));
      if (!rd.ok()) continue;
      EXPECT_TRUE(storage.Append(rd->Entries).ok());
      {
        base::MutexLock l(mu);
        for (const Entry& e : rd->Entries) {
          if (e.Data && !e.Data->empty()) logged.push_back(*e.Data);
        }
        for (const ReadState& r : rd->ReadStates) read_back.insert(r.RequestCtx);
      }
      landed.NotifyAll();
      n->Advance();
    }
  });
  Verdicts v;
  std::vector<std::thread> threads;
  for (int t = 0; t < kProposers; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        n->ProposeAsync(Guard(), "p" + std::to_string(t) + "." + std::to_string(i), v.Slot(t * kEach + i));
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kReads; ++i) EXPECT_TRUE(n->ReadIndex(Guard(), "r" + std::to_string(i)).ok());
  });
  for (auto& th : threads) th.join();
  for (auto& [i, st] : v.Await(kProposers * kEach)) EXPECT_TRUE(st.ok()) << i << ": " << st.message();
  {
    base::MutexLock l(mu);
    EXPECT_TRUE(landed.WaitFor(l, 10s, [&]() REQUIRES(mu) {
      return logged.size() >= static_cast<size_t>(kProposers * kEach) && read_back.size() == kReads;
    }));
  }
  stop = true;
  app.join();
  base::MutexLock l(mu);
  EXPECT_EQ(logged.size(), static_cast<size_t>(kProposers * kEach));
  std::vector<int> next(kProposers, 0);
  for (const std::string& d : logged) {
    int t = 0, i = 0;
    ASSERT_EQ(std::sscanf(d.c_str(), "p%d.%d", &t, &i), 2) << d;
    EXPECT_EQ(i, next[t]++) << "proposer " << t;
  }
}

TEST_F(NodeTest, ProposalsWaitForALeaderAndGiveUpOnCancel) {
  auto n = StartNode(Cfg(1), {Peer{.ID = 1}, Peer{.ID = 2}});
  std::stop_source cancel;
  auto pending = std::async(std::launch::async, [&] { return n->Propose(Context(cancel.get_token()), "x"); });
  // A few round trips through the loop; the proposal is still not taken.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(n->Status().Lead, None);
  cancel.request_stop();
  EXPECT_EQ(pending.get().message(), "context canceled");
  EXPECT_EQ(n->Propose(Expired(), "y").message(), "context deadline exceeded");
  n->Stop();
  n->Stop();  // idempotent
  EXPECT_EQ(n->Propose(Guard(), "z"), ErrNodeStopped());
  EXPECT_EQ(n->Ready(Guard()).status(), ErrNodeStopped());
  EXPECT_EQ(n->Status().ID, 0u);
  n->Tick();  // ignored
}

TEST_F(NodeTest, DroppedProposalReturnsAnError) {
  auto n = StartNode(Cfg(1), {Peer{.ID = 1}, Peer{.ID = 2}, Peer{.ID = 3}});
  Handle(*n);
  ASSERT_TRUE(n->Campaign(Guard()).ok());
  Message vote;
  vote.Type = MsgVoteResp;
  vote.From = 2;
  vote.To = 1;
  vote.Term = 2;
  ASSERT_TRUE(n->Step(Guard(), vote).ok());
  ASSERT_EQ(n->Status().RaftState, StateLeader);
  n->TransferLeadership(Guard(), 1, 2);
  EXPECT_EQ(n->Propose(Guard(), "during transfer"), ErrProposalDropped());
  // Concurrent proposals are stepped together; each caller still gets the
  // refusal.
  std::vector<std::future<base::Status>> many;
  for (int i = 0; i < 32; ++i) {
    many.push_back(std::async(std::launch::async, [&] { return n->Propose(Guard(), "also refused"); }));
  }
  for (auto& f : many) EXPECT_EQ(f.get(), ErrProposalDropped());
  Verdicts v;
  n->ProposeAsync(Guard(), "async too", v.Slot(0));
  EXPECT_EQ(v.Await(1)[0], ErrProposalDropped());
}

TEST_F(NodeTest, AsyncProposalsGetEachVerdictOnce) {
  auto n = SingleLeader();
  Verdicts v;
  n->ProposeAsync(Guard(), "a0", v.Slot(0));
  n->ProposeAsync(Guard(), "a1", v.Slot(1));
  n->ProposeAsync(Expired(), "never", v.Slot(2));
  auto got = v.Await(3);
  EXPECT_TRUE(got[0].ok());
  EXPECT_TRUE(got[1].ok());
  EXPECT_EQ(got[2].message(), "context deadline exceeded");
  std::vector<std::string> data;
  for (int i = 0; i < 3 && data.size() < 2; ++i) {
    for (const Entry& e : Handle(*n).Entries) data.push_back(e.Data.value_or(""));
  }
  EXPECT_EQ(data, (std::vector<std::string>{"a0", "a1"}));

  // Queued without a leader: a stop still answers them.
  auto follower = StartNode(Cfg(2), {Peer{.ID = 2}, Peer{.ID = 3}});
  Verdicts w;
  follower->ProposeAsync(Context(), "waits", w.Slot(0));
  EXPECT_EQ(follower->Status().Lead, None);
  follower->Stop();
  EXPECT_EQ(w.Await(1)[0], ErrNodeStopped());
  follower->ProposeAsync(Guard(), "late", w.Slot(1));
  EXPECT_EQ(w.Await(2)[1], ErrNodeStopped());
}

TEST_F(NodeTest, StepFiltersLocalAndForeignMessages) {
  auto n = StartNode(Cfg(1), {Peer{.ID = 1}, Peer{.ID = 2}});
  Message hup;
  hup.Type = MsgHup;
  ASSERT_TRUE(n->Step(Guard(), hup).ok());
  EXPECT_EQ(n->Status().RaftState, StateFollower);

  Message resp;
  resp.Type = MsgHeartbeatResp;
  resp.From = 9;
  resp.To = 1;
  resp.Term = 7;
  ASSERT_TRUE(n->Step(Guard(), resp).ok());
  EXPECT_EQ(n->Status().Term, 1u);  // dropped: 9 is no member

  Message app;
  app.Type = MsgApp;
  app.From = 9;
  app.To = 1;
  app.Term = 7;
  ASSERT_TRUE(n->Step(Guard(), app).ok());
  raft::Status st = n->Status();
  EXPECT_EQ(st.Term, 7u);
  EXPECT_EQ(st.Lead, 9u);
  EXPECT_TRUE(st.Progress.empty());
}

TEST_F(NodeTest, ReadIndexOnSingleLeader) {
  auto n = SingleLeader();
  ASSERT_TRUE(n->ReadIndex(Guard(), "req").ok());
  Ready rd = Handle(*n);
  ASSERT_EQ(rd.ReadStates.size(), 1u);
  EXPECT_EQ(rd.ReadStates[0].RequestCtx, "req");
  EXPECT_EQ(rd.ReadStates[0].Index, n->Status().Commit);
}

TEST_F(NodeTest, ConfChangeProposalAddsAMember) {
  auto n = SingleLeader();
  ASSERT_TRUE(n->ProposeConfChange(Guard(), ConfChange{.ID = 7, .Type = ConfChangeAddNode, .NodeID = 2}).ok());
  Ready rd = Handle(*n);  // applies the change through ApplyConfChange
  ASSERT_EQ(rd.CommittedEntries.size(), 1u);
  EXPECT_EQ(rd.CommittedEntries[0].Type, EntryConfChange);
  raft::Status st = n->Status();
  EXPECT_EQ(st.Progress.size(), 2u);
  EXPECT_TRUE(st.Progress.count(2));
  // The leader now replicates to the new member.
  bool app_to_2 = false;
  for (int i = 0; i < 5 && !app_to_2; ++i) {
    n->Tick();
    for (const Message& m : Handle(*n).Messages) app_to_2 |= m.To == 2;
  }
  EXPECT_TRUE(app_to_2);
}

TEST_F(NodeTest, RemovingItselfStopsProposals) {
  auto n = SingleLeader();
  ConfState cs = n->ApplyConfChange(ConfChange{.Type = ConfChangeRemoveNode, .NodeID = 1});
  EXPECT_TRUE(cs.Nodes.empty());
  std::stop_source cancel;
  auto pending = std::async(std::launch::async, [&] { return n->Propose(Context(cancel.get_token()), "x"); });
  for (int i = 0; i < 5; ++i) (void)n->Status();
  cancel.request_stop();
  EXPECT_EQ(pending.get().message(), "context canceled");
}

// Each change of the known leader is one information line; a Status call
// after each step is handed over behind it, so its line has been written.
TEST_F(NodeTest, LeaderChangesAreLogged) {
  auto n = SingleLeader();
  (void)n->Status();
  EXPECT_TRUE(logger.HasLine("INFO", "raft.node: 1 elected leader 1 at term 2"));

  // A leader of a later term makes itself known.
  ASSERT_TRUE(n->Step(Guard(), Message{.Type = MsgHeartbeat, .To = 1, .From = 2, .Term = 3}).ok());
  EXPECT_EQ(n->Status().Lead, 2u);
  EXPECT_TRUE(logger.HasLine("INFO", "raft.node: 1 changed leader from 1 to 2 at term 3"));

  // A vote request of a still later term leaves no leader known.
  ASSERT_TRUE(n->Step(Guard(), Message{.Type = MsgVote, .To = 1, .From = 3, .Term = 4, .LogTerm = 9, .Index = 99}).ok());
  EXPECT_EQ(n->Status().Lead, None);
  EXPECT_TRUE(logger.HasLine("INFO", "raft.node: 1 lost leader 2 at term 4"));
}

// Blocks the loop inside one log line so that ticks pile up.
class BlockingLogger : public SafeLogger {
 public:
  void Info(std::string_view m) override {
    if (m.find("is starting a new election") != std::string_view::npos) {
      entered.Notify();
      release.Wait();
    }
    SafeLogger::Info(m);
  }
  base::Notification entered, release;
};

TEST(NodeTicks, FullTickQueueDropsWithAWarning) {
  BlockingLogger logger;
  MemoryStorage storage;
  auto n = StartNode(testing::TestConfig(1, {}, 10, 1, &storage, &logger), {Peer{.ID = 1}, Peer{.ID = 2}});
  // Apply the bootstrap configuration first, or no campaign may start.
  auto rd = n->Ready(Guard());
  ASSERT_TRUE(rd.ok());
  ASSERT_TRUE(storage.Append(rd->Entries).ok());
  n->Advance();
  ASSERT_TRUE(n->Campaign(Guard()).ok());
  logger.entered.Wait();
  for (int i = 0; i < 129; ++i) n->Tick();
  int warnings = 0;
  {
    base::MutexLock l(logger.mu);
    for (const auto& line : logger.lines) {
      warnings += line == "WARN: A tick missed to fire. Node blocks too long!" ? 1 : 0;
    }
  }
  EXPECT_EQ(warnings, 1);
  logger.release.Notify();
  EXPECT_EQ(n->Status().RaftState, StateCandidate);
}

TEST(DefaultLoggerTest, LevelsAndDebugSwitch) {
  std::FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  {
    DefaultLogger l("raft", f);
    l.Infof("hello {}", 1);
    l.Debug("hidden");
    l.Warning("careful\n");
    l.EnableDebug();
    l.Debugf("shown {:x}", 255);
  }
  std::rewind(f);
  char buf[256] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  EXPECT_EQ(std::string(buf, n), "raftINFO: hello 1\nraftWARN: careful\nraftDEBUG: shown ff\n");
}

}  // namespace
}  // namespace unicorv::hoard::raft
