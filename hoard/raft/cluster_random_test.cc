// Randomized runs of 3 to 5 state machines stepped in one thread, with
// message loss, duplication and reordering, partitions, crashes and restarts
// from persisted state only (hard state, stable log, snapshot). After every
// action the Raft safety properties are checked:
//   election safety: at most one leader per term;
//   log matching: logs that agree on an entry's term agree on all before it;
//   leader completeness: a leader holds every entry committed in an earlier term;
//   state-machine safety: no two members apply different entries at one index;
//   read index: a read is answered at an index covering all entries committed
//   before it was asked.
// A failure prints the seed; UNICORV_RAFT_SEED=<n> reruns one seed.

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <random>
#include <set>

#include "hoard/raft/raft.h"
#include "hoard/raft/storage.h"
#include "hoard/raft/test_util.h"

namespace unicorv::hoard::raft {
namespace {

using raftpb::Message;
using testing::CaptureLogger;

// What two members must agree on at one index. The index itself is the key of the maps that hold
// records.
struct Record {
  uint64_t term = 0;
  std::string data;
  bool operator==(const Record&) const = default;
};

// A crash destroys only raft; storage and persisted_hs stay, so persisted_hs still equals what the
// storage holds after a restart. The storage is declared first because the state machine holds a
// pointer to it and must be destroyed before it.
struct Member {
  uint64_t id = 0;
  std::unique_ptr<MemoryStorage> storage;  // what survives a crash
  std::unique_ptr<Raft> raft;              // null while down
  uint64_t applied = 0;                    // the application's applied index
  HardState persisted_hs;
};

// Messages leave a member in HandleReady, lie in net_ and enter another member in Deliver. Each
// RandomStep changes one thing and then runs Check, which compares the live members with the
// histories in leaders_, committed_ and applied_. Those histories outlive crashes, so a conflict
// with something seen long ago is still found.
class Cluster {
 public:
  Cluster(uint64_t seed) : rng_(seed) {
    // Must come before the first Start, so that the state machines' election randomness follows
    // the seed too and a failing run repeats.
    SeedElectionRandomForTest(seed);
    logger_.keep = false;
    size_t n = 3 + rng_() % 3;
    for (uint64_t id = 1; id <= n; ++id) ids_.push_back(id);
    pre_vote_ = rng_() % 2 == 0;
    check_quorum_ = rng_() % 2 == 0;
    for (uint64_t id : ids_) {
      Member m;
      m.id = id;
      m.storage = std::make_unique<MemoryStorage>();
      members_.emplace(id, std::move(m));
      Start(members_.at(id));
    }
  }

  std::string Describe() const {
    return "members=" + std::to_string(ids_.size()) + " prevote=" + std::to_string(pre_vote_) +
           " checkquorum=" + std::to_string(check_quorum_);
  }

  // One random action followed by the safety checks; false on a violation.
  bool RandomStep(bool faults) {
    // The draw picks an action by bands of a thousand: 300 to 499 handles a ready batch, for
    // example, and 920 up only checks. Without faults some bands fall through to the next match:
    // 882 restarts a member instead of crashing one, and 903 heals the partition instead of making
    // one.
    uint64_t r = rng_() % 1000;
    // Keep the network from flooding: heartbeats and their answers are made
    // faster than random delivery alone drains them.
    if (r < 300 || net_.size() > 200) {
      Deliver(faults);
    } else if (r < 500) {
      HandleReady(Pick());
    } else if (r < 720) {
      Tick(Pick());
    } else if (r < 850) {
      if (faults) Propose(Pick());
    } else if (r < 865) {
      if (faults) ReadIndex(Pick());
    } else if (r < 880) {
      MaybeCompact(Pick());
    } else if (faults && r < 885) {
      Crash(Pick());
    } else if (r < 900) {
      RestartOne();
    } else if (faults && r < 908) {
      Partition();
    } else if (r < 920) {
      partition_.clear();
    }
    return Check();
  }

  // Heals everything and runs without faults until a new proposal is applied
  // everywhere; false when that never happens.
  bool Converge() {
    partition_.clear();
    for (uint64_t id : ids_) {
      if (!members_.at(id).raft) Start(members_.at(id));
    }
    std::string marker = "final";
    bool proposed = false;
    // Counts steps since a leader last took the marker. After 3000 without success it is proposed
    // again; a marker applied twice does no harm, as AppliedEverywhere needs only one of them.
    int since = 0;
    for (int i = 0; i < 50000; ++i) {
      if (!RandomStep(false)) return false;
      // A proposal may be lost with a leader change; propose again then.
      if (proposed && ++since > 3000) proposed = false;
      if (!proposed) {
        since = 0;
        for (uint64_t id : ids_) {
          Raft* r = members_.at(id).raft.get();
          if (r && r->state == StateLeader) {
            Message m;
            m.Type = raftpb::MsgProp;
            m.From = id;
            m.Entries.push_back(Entry{.Data = marker});
            // An ok means only that this member took the proposal, not that it will commit: a
            // leader may have been replaced without knowing it yet.
            if (r->Step(m).ok()) proposed = true;
            break;
          }
        }
      }
      if (proposed && AppliedEverywhere(marker)) return true;
    }
    // No violation can be overwritten here, since RandomStep would have returned false for it
    // above.
    error_ = "cluster did not converge after faults stopped: net=" + std::to_string(net_.size());
    for (const Message& m : net_) {
      error_ += " " + ToString(m.Type) + "(" + std::to_string(m.From) + "->" + std::to_string(m.To) + ")";
    }
    for (uint64_t id : ids_) {
      const Member& m = members_.at(id);
      // Not null: every member was started at the top, and steps without faults crash none.
      const Raft& r = *m.raft;
      error_ += " [" + std::to_string(id) + " " + ToString(r.state) + " term=" + std::to_string(r.Term) +
                " lead=" + std::to_string(r.lead) + " commit=" + std::to_string(r.raftLog->committed) +
                " applied=" + std::to_string(m.applied) + " last=" + std::to_string(r.raftLog->LastIndex()) +
                " first=" + std::to_string(r.raftLog->FirstIndex()) + "]";
      if (r.state == StateLeader) {
        for (const auto& [pid, pr] : r.prs) error_ += " pr" + std::to_string(pid) + "{" + pr.String() + " active=" + std::to_string(pr.RecentActive) + "}";
      }
    }
    return false;
  }

  const std::string& error() const { return error_; }
  std::string Stats() const {
    return "committed=" + std::to_string(committed_.size()) + " terms=" + std::to_string(leaders_.size()) +
           " snaps=" + std::to_string(snaps_) + " crashes=" + std::to_string(crashes_) +
           " reads=" + std::to_string(reads_answered_);
  }
  size_t committed_count() const { return committed_.size(); }

 private:
  uint64_t Pick() { return ids_[rng_() % ids_.size()]; }

  // Used for the first start and for restarts alike. The peer list is given only while the storage
  // names no members; afterwards the stored configuration decides.
  void Start(Member& m) {
    auto init = m.storage->InitialState();
    std::vector<uint64_t> peers;
    if (init->conf_state.Nodes.empty()) peers = ids_;
    Config c = testing::TestConfig(m.id, peers, 10, 1, m.storage.get(), &logger_);
    c.MaxSizePerMsg = 200;
    c.MaxInflightMsgs = 4;
    c.PreVote = pre_vote_;
    c.CheckQuorum = check_quorum_;
    // The application's state is rebuilt from the snapshot.
    auto snap = m.storage->Snapshot();
    // Applying resumes after the snapshot, not where the member crashed. With a snapshot at 10 and
    // a crash at 17, entries 11 to 17 are applied again, and Apply checks the replay against
    // applied_.
    m.applied = snap->Metadata.Index;
    c.Applied = m.applied;
    m.raft = std::make_unique<Raft>(c);
  }

  // Whatever the state machine had not yet handed to HandleReady is lost with it: unstable
  // entries, unsent messages and pending reads. Messages already in net_ stay in flight and may
  // still arrive.
  void Crash(uint64_t id) {
    if (members_.at(id).raft) ++crashes_;
    members_.at(id).raft.reset();
  }

  void RestartOne() {
    for (uint64_t id : ids_) {
      if (!members_.at(id).raft) {
        Start(members_.at(id));
        return;
      }
    }
  }

  void Partition() {
    partition_.clear();
    for (uint64_t id : ids_) {
      if (rng_() % 2) partition_.insert(id);
    }
  }

  // The set is one side of the split. With {1, 2} out of three members, 1 to 3 is cut and 1 to 2
  // passes. A set holding all members cuts nothing, just like an empty one.
  bool Cut(uint64_t a, uint64_t b) const {
    if (partition_.empty()) return false;
    return partition_.count(a) != partition_.count(b);
  }

  void Tick(uint64_t id) {
    if (Raft* r = members_.at(id).raft.get()) r->Tick();
  }

  void Propose(uint64_t id) {
    Raft* r = members_.at(id).raft.get();
    if (!r) return;
    Message m;
    m.Type = raftpb::MsgProp;
    m.From = id;
    // Each value is used once, so two different proposals never look equal when records are
    // compared.
    m.Entries.push_back(Entry{.Data = "v" + std::to_string(next_value_++)});
    (void)r->Step(m);
  }

  // A linearizable read must see every entry committed before it was asked.
  void ReadIndex(uint64_t id) {
    Raft* r = members_.at(id).raft.get();
    if (!r) return;
    std::string ctx = "r" + std::to_string(next_read_++);
    // Noted before the request is stepped, so that later commits do not raise the bar. If 12 was
    // the last committed index, an answer at 11 fails in HandleReady and one at 12 or above
    // passes.
    reads_[ctx] = committed_.empty() ? 0 : committed_.rbegin()->first;
    Message m;
    m.Type = raftpb::MsgReadIndex;
    m.Entries.push_back(Entry{.Data = ctx});
    (void)r->Step(m);
  }

  void Deliver(bool faults) {
    if (net_.empty()) return;
    // Taking a random message is what reorders the network. The last one fills the gap, as the
    // order in net_ means nothing.
    size_t i = rng_() % net_.size();
    Message m = std::move(net_[i]);
    net_[i] = std::move(net_.back());
    net_.pop_back();
    Raft* to = members_.at(m.To).raft.get();
    Raft* from = members_.at(m.From).raft.get();
    bool lost = !to || Cut(m.From, m.To) || (faults && rng_() % 10 == 0);
    if (lost) {
      // A lost snapshot must always be reported: a leader holds back appends to a peer until it
      // learns how the snapshot ended. The unreachable report is only a hint, so it is given for
      // about a quarter of the losses.
      if (from && m.Type == raftpb::MsgSnap) Report(*from, m.To, raftpb::MsgSnapStatus, true);
      if (from && rng_() % 4 == 0) Report(*from, m.To, raftpb::MsgUnreachable, false);
      return;
    }
    if (faults && rng_() % 20 == 0) net_.push_back(m);  // duplicate
    // Type and target are read now because Step takes the message by move.
    bool snap = m.Type == raftpb::MsgSnap;
    uint64_t target = m.To;
    (void)to->Step(std::move(m));
    if (snap && from) Report(*from, target, raftpb::MsgSnapStatus, false);
  }

  // Plays the transport's part: the report goes straight into the sender's own state machine, not
  // through net_, and From names the peer it is about.
  static void Report(Raft& r, uint64_t peer, raftpb::MessageType t, bool reject) {
    Message m;
    m.Type = t;
    m.From = peer;
    m.Reject = reject;
    (void)r.Step(m);
  }

  // What the application does with one ready batch: persist, send, apply.
  void HandleReady(uint64_t id) {
    Member& mem = members_.at(id);
    Raft* r = mem.raft.get();
    if (!r) return;
    RaftLog& log = *r->raftLog;
    uint64_t snap_index = 0;
    if (log.unstable.snapshot) {
      const raftpb::Snapshot& s = *log.unstable.snapshot;
      snap_index = s.Metadata.Index;
      if (!mem.storage->ApplySnapshot(s).ok()) Fail("storage refused a snapshot from the log");
      CheckSnapshot(s);
      ++snaps_;
      // Apply then expects the entry right after the snapshot.
      mem.applied = snap_index;
    }
    std::vector<Entry> ents = log.UnstableEntries();
    std::optional<std::pair<uint64_t, uint64_t>> last;
    if (!ents.empty()) last = {ents.back().Index, ents.back().Term};
    if (!mem.storage->Append(ents).ok()) Fail("storage refused entries");
    HardState hs = r->GetHardState();
    if (!(hs == mem.persisted_hs)) {
      mem.storage->SetHardState(hs);
      mem.persisted_hs = hs;
    }
    for (Message& m : r->msgs) net_.push_back(std::move(m));
    r->msgs.clear();
    for (const ReadState& rs : r->readStates) {
      // Requests are never removed from reads_, so an answer that comes twice is checked twice and
      // not taken for an unknown one.
      auto it = reads_.find(rs.RequestCtx);
      if (it == reads_.end()) {
        Fail("read state for an unknown request");
      } else if (rs.Index < it->second) {
        Fail("read " + rs.RequestCtx + " answered at " + std::to_string(rs.Index) + " before committed " +
             std::to_string(it->second));
      }
      ++reads_answered_;
    }
    r->readStates.clear();
    // A committed entry may still count as unstable in the log, but it was written to the storage
    // above, so applying it now is allowed.
    for (const Entry& e : log.NextEnts()) Apply(mem, e);
    // True after a snapshot as well as after entries; with nothing new the log is left alone.
    if (mem.applied > log.applied) log.AppliedTo(mem.applied);
    if (last) log.StableTo(last->first, last->second);
    log.StableSnapTo(snap_index);
  }

  // Indexes must follow each other without a gap or a repeat. The first member to reach an index
  // sets its record in applied_, and later ones, or the same one after a restart, must match it.
  // Entries without data count as empty strings.
  void Apply(Member& mem, const Entry& e) {
    if (e.Index != mem.applied + 1) {
      Fail("member " + std::to_string(mem.id) + " applied " + std::to_string(e.Index) + " after " +
           std::to_string(mem.applied));
    }
    Record rec{e.Term, e.Data.value_or("")};
    auto [it, fresh] = applied_.emplace(e.Index, rec);
    if (!fresh && !(it->second == rec)) {
      Fail("state machines differ at index " + std::to_string(e.Index));
    }
    mem.applied = e.Index;
  }

  // Only the term can be compared, as the snapshot's data is a fixed text. An index that nobody
  // has applied one by one gives nothing to compare.
  void CheckSnapshot(const raftpb::Snapshot& s) {
    auto it = applied_.find(s.Metadata.Index);
    if (it != applied_.end() && it->second.term != s.Metadata.Term) {
      Fail("snapshot at " + std::to_string(s.Metadata.Index) + " has a term nobody applied");
    }
  }

  void MaybeCompact(uint64_t id) {
    Member& mem = members_.at(id);
    if (!mem.raft) return;
    uint64_t first = *mem.storage->FirstIndex();
    // With first 1 the earliest snapshot is taken at applied index 6; keeping 2 entries then
    // compacts up to 4.
    if (mem.applied < first + 5) return;
    ConfState cs{.Nodes = ids_};
    auto snap = mem.storage->CreateSnapshot(mem.applied, &cs, "state");
    // Without a new snapshot the entries must stay, since a restart rebuilds the application from
    // snapshot and log.
    if (!snap.ok()) return;
    // Keep a couple of entries so that both snapshots and appends get used.
    uint64_t keep = rng_() % 3;
    if (mem.applied > keep + first) (void)mem.storage->Compact(mem.applied - keep);
  }

  bool AppliedEverywhere(const std::string& marker) const {
    for (uint64_t id : ids_) {
      const Member& m = members_.at(id);
      bool found = false;
      for (const auto& [index, rec] : applied_) {
        // Members apply in order or jump ahead by snapshot, so an index at or below m.applied is
        // covered by that member even if it never applied the entry itself.
        if (rec.data == marker && index <= m.applied) found = true;
      }
      if (!found) return false;
    }
    return true;
  }

  // Holds only what compaction left, so element k has index FirstIndex() + k; Check relies on this
  // offset.
  std::vector<Entry> LogOf(const Raft& r) const {
    auto ents = r.raftLog->Slice(r.raftLog->FirstIndex(), r.raftLog->LastIndex() + 1, kNoLimit);
    return ents.ok() ? std::move(ents).value() : std::vector<Entry>{};
  }

  bool Check() {
    if (!error_.empty()) return false;
    std::map<uint64_t, std::vector<Entry>> logs;
    for (uint64_t id : ids_) {
      Raft* r = members_.at(id).raft.get();
      if (!r) continue;
      logs[id] = LogOf(*r);
      if (r->state != StateLeader) continue;
      // Election safety.
      auto [it, fresh] = leaders_.emplace(r->Term, id);
      if (!fresh && it->second != id) {
        return Fail("two leaders in term " + std::to_string(r->Term));
      }
      // Record what this leader has committed, with the term it committed in.
      uint64_t from = r->raftLog->FirstIndex();
      // Only indexes not yet recorded are added. With entries recorded up to 9 and a leader that
      // has committed 12 and starts at 4, indexes 10 to 12 are added, and 10 is element 6 of its
      // log. The term stored beside the record is the leader's, which may be higher than the
      // entry's own.
      if (!committed_.empty()) from = std::max(from, committed_.rbegin()->first + 1);
      for (uint64_t i = from; i <= r->raftLog->committed; ++i) {
        const Entry& e = logs[id][i - r->raftLog->FirstIndex()];
        committed_.emplace(i, std::make_pair(Record{e.Term, e.Data.value_or("")}, r->Term));
      }
    }
    // Leader completeness.
    for (uint64_t id : ids_) {
      Raft* r = members_.at(id).raft.get();
      if (!r || r->state != StateLeader) continue;
      uint64_t first = r->raftLog->FirstIndex();
      for (const auto& [index, c] : committed_) {
        // A leader of term 3 that has not heard of term 5 may rightly lack what term 5 committed.
        // Compacted entries can no longer be compared.
        if (c.second >= r->Term || index < first) continue;
        if (index > r->raftLog->LastIndex()) {
          return Fail("leader " + std::to_string(id) + " of term " + std::to_string(r->Term) +
                      " lacks committed index " + std::to_string(index));
        }
        const Entry& e = logs[id][index - first];
        if (!(Record{e.Term, e.Data.value_or("")} == c.first)) {
          return Fail("leader " + std::to_string(id) + " holds a different entry at committed index " +
                      std::to_string(index));
        }
      }
    }
    // State-machine safety against what was committed.
    for (const auto& [index, rec] : applied_) {
      auto it = committed_.find(index);
      if (it != committed_.end() && !(it->second.first == rec)) {
        return Fail("applied entry at " + std::to_string(index) + " differs from the committed one");
      }
    }
    // Log matching, pairwise.
    for (auto a = logs.begin(); a != logs.end(); ++a) {
      for (auto b = std::next(a); b != logs.end(); ++b) {
        if (!LogsMatch(a->second, b->second)) {
          return Fail("logs of " + std::to_string(a->first) + " and " + std::to_string(b->first) +
                      " break log matching");
        }
      }
    }
    return true;
  }

  // Walks the shared range from the top down. Terms may differ at the tail, where a conflict is
  // not yet resolved, but from the first agreement downwards everything must be equal. For terms 1
  // 1 2 3 and 1 1 2 4, index 4 differs, index 3 agrees, and so 3 to 1 must match in term and data.
  // Logs that share no index match.
  static bool LogsMatch(const std::vector<Entry>& a, const std::vector<Entry>& b) {
    if (a.empty() || b.empty()) return true;
    uint64_t lo = std::max(a.front().Index, b.front().Index);
    uint64_t hi = std::min(a.back().Index, b.back().Index);
    bool agreed = false;
    // The test for i > 0 stops the unsigned counter from wrapping below zero.
    for (uint64_t i = hi; i >= lo && i > 0; --i) {
      const Entry& x = a[i - a.front().Index];
      const Entry& y = b[i - b.front().Index];
      if (x.Term == y.Term) agreed = true;
      if (agreed && !(x.Term == y.Term && x.Data == y.Data)) return false;
    }
    return true;
  }

  // Keeps the first failure, the one nearest the cause. Callers that return nothing may carry on
  // after it, since the Check at the end of the same step sees error_ and returns false.
  bool Fail(std::string what) {
    if (error_.empty()) error_ = std::move(what);
    return false;
  }

  // Source of all choices made by the cluster. One draw more or less anywhere changes the rest of
  // the run for every seed, so old failing seeds then no longer show the same case.
  std::mt19937_64 rng_;
  // Declared before members_, whose state machines are given a pointer to it, so that it outlives
  // them.
  CaptureLogger logger_;
  std::vector<uint64_t> ids_;
  bool pre_vote_ = false;
  bool check_quorum_ = false;
  std::map<uint64_t, Member> members_;
  std::vector<Message> net_;
  std::set<uint64_t> partition_;
  uint64_t next_value_ = 0;
  std::map<uint64_t, uint64_t> leaders_;                           // term -> leader
  std::map<uint64_t, std::pair<Record, uint64_t>> committed_;      // index -> entry, commit term
  std::map<uint64_t, Record> applied_;                             // index -> entry
  std::string error_;
  std::map<std::string, uint64_t> reads_;  // request -> committed index when asked
  uint64_t next_read_ = 0;
  int reads_answered_ = 0;
  int snaps_ = 0;
  int crashes_ = 0;
};

TEST(ClusterRandomTest, SafetyUnderFaults) {
  std::vector<uint64_t> seeds;
  if (const char* s = std::getenv("UNICORV_RAFT_SEED")) {
    seeds.push_back(std::strtoull(s, nullptr, 10));
  } else {
    for (uint64_t s = 1; s <= 24; ++s) seeds.push_back(s);
  }
  for (uint64_t seed : seeds) {
    Cluster c(seed);
    bool ok = true;
    // Faults come first and test safety; Converge then tests that the cluster recovers from
    // whatever state they left.
    for (int step = 0; step < 10000 && ok; ++step) ok = c.RandomStep(true);
    if (ok) ok = c.Converge();
    ASSERT_TRUE(ok) << "seed " << seed << " (" << c.Describe() << "): " << c.error();
    // One committed entry is not enough, as it may be just the empty entry a new leader appends.
    EXPECT_GT(c.committed_count(), 1u) << "seed " << seed << " committed nothing";
    if (std::getenv("UNICORV_RAFT_STATS")) std::printf("seed %lu %s %s\n", (unsigned long)seed, c.Describe().c_str(), c.Stats().c_str());
  }
}

}  // namespace
}  // namespace unicorv::hoard::raft
