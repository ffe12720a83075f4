/*
 * Exercises the log and its unstable tail against an in-memory storage, checking results, captured
 * log lines and the messages of fatal checks. Entries are written as {index, term} pairs.
 * Appending to the log fills only the tail, so tests that need stored entries put them into
 * storage directly, and before building the log where its starting offset matters. A forwarding
 * storage at the end shows that compaction is still recognised when the error carries added
 * context.
 */
#include "hoard/raft/log.h"

#include <gtest/gtest.h>

#include "hoard/raft/errors.h"
#include "hoard/raft/test_util.h"

namespace unicorv::hoard::raft {
namespace {

using testing::CaptureLogger;
using testing::E;
using testing::Ents;

// Reduces entries to (index, term) pairs, so that comparisons ignore the other fields and failures
// print readably.
std::vector<std::pair<uint64_t, uint64_t>> IT(const std::vector<Entry>& es) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (const Entry& e : es) out.emplace_back(e.Index, e.Term);
  return out;
}

class RaftLogTest : public ::testing::Test {
 protected:
  CaptureLogger logger;
  MemoryStorage storage;
};

TEST_F(RaftLogTest, NewLogOverEmptyStorage) {
  RaftLog log(&storage, &logger);
  EXPECT_EQ(log.FirstIndex(), 1u);
  EXPECT_EQ(log.LastIndex(), 0u);
  EXPECT_EQ(log.committed, 0u);
  EXPECT_EQ(log.applied, 0u);
  EXPECT_EQ(*log.Term(0), 0u);
  EXPECT_EQ(log.LastTerm(), 0u);
}

TEST_F(RaftLogTest, TermOutsideTheLogIsZero) {
  // The snapshot makes 5 the dummy and 6 the first index. Entry 6 is stored and 7 goes to the
  // tail, so the checks below reach both parts and both sides of the range.
  ASSERT_TRUE(storage.ApplySnapshot(raftpb::Snapshot{.Metadata = {.Index = 5, .Term = 2}}).ok());
  ASSERT_TRUE(storage.Append(Ents({{6, 3}})).ok());
  RaftLog log(&storage, &logger);
  log.Append(Ents({{7, 3}}));
  EXPECT_EQ(*log.Term(3), 0u);   // two below the first index
  EXPECT_EQ(*log.Term(5), 2u);   // the dummy
  EXPECT_EQ(*log.Term(7), 3u);   // unstable
  EXPECT_EQ(*log.Term(8), 0u);   // beyond the end
}

TEST_F(RaftLogTest, MaybeAppend) {
  // Each block gets its own log. They can share the storage because the appends stay in the tail
  // and leave it empty.
  auto fresh = [&] {
    auto log = std::make_unique<RaftLog>(&storage, &logger);
    log->Append(Ents({{1, 1}, {2, 2}, {3, 3}}));
    return log;
  };
  {
    auto log = fresh();
    // FindConflict returns 4, the first index past the end, so 4 - (3 + 1) = 0 entries are skipped
    // and both are appended. The commit becomes min(3, 5) = 3.
    auto last = log->MaybeAppend(3, 3, 3, Ents({{4, 4}, {5, 4}}));
    ASSERT_TRUE(last);
    EXPECT_EQ(*last, 5u);
    EXPECT_EQ(log->committed, 3u);
    EXPECT_EQ(log->LastIndex(), 5u);
  }
  {
    auto log = fresh();
    // The log has term 3 at index 3, not 2, so the append is refused before the tail or the commit
    // index changes.
    EXPECT_FALSE(log->MaybeAppend(3, 2, 3, Ents({{4, 4}})));
    EXPECT_EQ(log->LastIndex(), 3u);
    EXPECT_EQ(log->committed, 0u);
  }
  {
    // Matching entries write nothing; commit is capped by the message's last index.
    auto log = fresh();
    auto last = log->MaybeAppend(1, 1, 5, Ents({{2, 2}, {3, 3}}));
    ASSERT_TRUE(last);
    EXPECT_EQ(*last, 3u);
    EXPECT_EQ(log->committed, 3u);
    EXPECT_FALSE(logger.Has("INFO", "conflict"));
  }
  {
    // A conflict truncates the tail.
    auto log = fresh();
    // The conflict is at index 2, so the tail keeps 2 - 1 = 1 entry and index 3 disappears
    // although the message does not mention it.
    auto last = log->MaybeAppend(1, 1, 0, Ents({{2, 4}}));
    ASSERT_TRUE(last);
    EXPECT_EQ(IT(log->UnstableEntries()), IT(Ents({{1, 1}, {2, 4}})));
    EXPECT_TRUE(logger.Has("INFO", "found conflict at index 2 [existing term: 2, conflicting term: 4]"));
  }
  {
    auto log = fresh();
    // Committing index 2 first turns the same conflict from a truncation into a fatal error.
    log->CommitTo(2);
    EXPECT_DEATH(log->MaybeAppend(1, 1, 2, Ents({{2, 4}})),
                 "entry 2 conflict with committed entry \\[committed\\(2\\)\\]");
  }
}

TEST_F(RaftLogTest, FindConflict) {
  RaftLog log(&storage, &logger);
  log.Append(Ents({{1, 1}, {2, 2}, {3, 3}}));
  EXPECT_EQ(log.FindConflict(Ents({{1, 1}, {2, 2}})), 0u);
  // Indexes 2 and 3 match; 4 lies past the end, so it is returned without a log line, as the next
  // check confirms.
  EXPECT_EQ(log.FindConflict(Ents({{2, 2}, {3, 3}, {4, 4}, {5, 4}})), 4u);
  EXPECT_FALSE(logger.Has("INFO", "found conflict"));
  EXPECT_EQ(log.FindConflict(Ents({{2, 2}, {3, 5}})), 3u);
}

TEST(UnstableTest, TruncateAndAppend) {
  CaptureLogger logger;
  struct Case {
    std::vector<Entry> append;
    uint64_t want_offset;
    std::vector<std::pair<uint64_t, uint64_t>> want;
  };
  // The tail starts as indexes 5 and 6. The cases append right after it, overwrite its last entry,
  // and start before it, which is the one that moves the offset.
  const Case cases[] = {
      {Ents({{7, 1}, {8, 1}}), 5, {{5, 1}, {6, 1}, {7, 1}, {8, 1}}},
      {Ents({{6, 2}}), 5, {{5, 1}, {6, 2}}},
      {Ents({{4, 2}, {5, 2}}), 4, {{4, 2}, {5, 2}}},
  };
  for (const Case& c : cases) {
    Unstable u;
    u.logger = &logger;
    u.offset = 5;
    u.entries = Ents({{5, 1}, {6, 1}});
    u.TruncateAndAppend(c.append);
    EXPECT_EQ(u.offset, c.want_offset);
    EXPECT_EQ(IT(u.entries), c.want);
  }
}

TEST(UnstableTest, StableToNeedsTheSameTerm) {
  Unstable u;
  u.offset = 5;
  u.entries = Ents({{5, 1}, {6, 1}});
  u.StableTo(5, 2);  // replaced in between
  EXPECT_EQ(u.entries.size(), 2u);
  u.StableTo(5, 1);
  EXPECT_EQ(u.offset, 6u);
  EXPECT_EQ(u.entries.size(), 1u);
  // A term matched by the snapshot alone changes nothing.
  u.snapshot = raftpb::Snapshot{.Metadata = {.Index = 4, .Term = 1}};
  // MaybeTerm(4) finds term 1 in the snapshot, so only the i >= offset test stops the erase; i + 1
  // - offset would wrap below zero.
  u.StableTo(4, 1);
  EXPECT_EQ(u.offset, 6u);
}

TEST_F(RaftLogTest, CommitAndApplyBounds) {
  RaftLog log(&storage, &logger);
  log.Append(Ents({{1, 1}, {2, 1}, {3, 1}}));
  log.CommitTo(2);
  log.CommitTo(1);  // never decreases
  EXPECT_EQ(log.committed, 2u);
  // Zero is accepted as nothing to record, even once the applied index has advanced.
  log.AppliedTo(0);
  EXPECT_EQ(log.applied, 0u);
  log.AppliedTo(2);
  EXPECT_EQ(log.applied, 2u);
  // A death test runs its statement in a child process, so the log here keeps committed 2 and
  // applied 2 for the checks that follow.
  EXPECT_DEATH(log.AppliedTo(3), "applied\\(3\\) is out of range \\[prevApplied\\(2\\), committed\\(2\\)\\]");
  EXPECT_DEATH(log.CommitTo(4), "tocommit\\(4\\) is out of range \\[lastIndex\\(3\\)\\]");
  // Rewriting index 2 gives after = 1, below the committed 2.
  EXPECT_DEATH(log.Append(Ents({{2, 2}})), "after\\(1\\) is out of range \\[committed\\(2\\)\\]");
  EXPECT_TRUE(log.MaybeCommit(3, 1));
  // The repeat returns false because index 3 no longer exceeds the commit index.
  EXPECT_FALSE(log.MaybeCommit(3, 1));
}

TEST_F(RaftLogTest, NextEntsAfterRestore) {
  RaftLog log(&storage, &logger);
  // Only the log takes the snapshot; storage stays empty, so the first index of 11 comes from the
  // pending snapshot.
  log.Restore(raftpb::Snapshot{.Metadata = {.Index = 10, .Term = 2}});
  EXPECT_EQ(log.committed, 10u);
  EXPECT_EQ(log.applied, 0u);
  EXPECT_EQ(log.FirstIndex(), 11u);
  // The next index to hand out is max(0 + 1, 11) = 11, beyond committed 10. Without the maximum
  // the log would ask for entries from 1 on.
  EXPECT_FALSE(log.HasNextEnts());
  EXPECT_TRUE(log.NextEnts().empty());
  log.Append(Ents({{11, 2}, {12, 2}}));
  log.CommitTo(11);
  // Entry 12 is in the log but not committed, so it is held back.
  EXPECT_EQ(IT(log.NextEnts()), IT(Ents({{11, 2}})));
}

TEST_F(RaftLogTest, SliceJoinsStorageAndUnstable) {
  ASSERT_TRUE(storage.Append(Ents({{1, 1}, {2, 1}, {3, 1}})).ok());
  RaftLog log(&storage, &logger);
  log.Append(Ents({{4, 2}, {5, 2}}));
  EXPECT_EQ(IT(*log.Slice(1, 6, kNoLimit)), IT(Ents({{1, 1}, {2, 1}, {3, 1}, {4, 2}, {5, 2}})));
  // A limit of 0 still returns one entry, so a reader makes progress however small its limit is.
  EXPECT_EQ(IT(*log.Slice(2, 5, 0)), IT(Ents({{2, 1}})));
  uint64_t one = E(1, 1).Size();
  // Storage supplies index 3 in full, the tail adds 4 and 5, and the final limit cuts the three
  // entries to two.
  EXPECT_EQ(log.Slice(3, 6, 2 * one)->size(), 2u);  // crosses into the tail
  EXPECT_EQ(log.Slice(4, 4, kNoLimit)->size(), 0u);

  // The stored part of the answer is a copy: changing it leaves storage alone.
  auto got = *log.Slice(1, 6, kNoLimit);
  got[0].Term = 99;
  EXPECT_EQ(*storage.Term(1), 1u);

  // The first index becomes 3 while the tail still ends at 5.
  ASSERT_TRUE(storage.Compact(2).ok());
  // Compaction is reported even when hi is also out of bounds.
  EXPECT_EQ(log.Slice(1, 100, kNoLimit).status(), ErrCompacted());
  // The largest valid hi is 5 + 1 = 6, so 7 is one too far.
  EXPECT_DEATH((void)log.Slice(3, 7, kNoLimit), "slice\\[3,7\\) out of bound \\[3,5\\]");
  EXPECT_DEATH((void)log.Slice(4, 3, kNoLimit), "invalid slice 4 > 3");
}

TEST_F(RaftLogTest, StableEntriesAreReadFromStorage) {
  RaftLog log(&storage, &logger);
  log.Append(Ents({{1, 1}, {2, 1}}));
  // Storage must have the entries before StableTo drops them, since the last index and the term
  // are read from there afterwards.
  ASSERT_TRUE(storage.Append(log.UnstableEntries()).ok());
  log.StableTo(2, 1);
  EXPECT_TRUE(log.UnstableEntries().empty());
  EXPECT_EQ(log.unstable.offset, 3u);
  EXPECT_EQ(log.LastIndex(), 2u);
  EXPECT_EQ(*log.Term(2), 1u);
  EXPECT_EQ(log.String(), "committed=0, applied=0, unstable.offset=3, len(unstable.Entries)=0");
}

// Forwards to a MemoryStorage, adding context to every error on the way (as a
// layer over a real store does), and reports a first index read before the
// last compaction.
class ContextStorage : public Storage {
 public:
  explicit ContextStorage(MemoryStorage& s) : s_(s) {}
  base::Result<InitialStateResult> InitialState() override { return s_.InitialState(); }
  base::Result<std::vector<Entry>> Entries(uint64_t lo, uint64_t hi, uint64_t max_size) override {
    return Wrap(s_.Entries(lo, hi, max_size));
  }
  base::Result<uint64_t> Term(uint64_t i) override { return Wrap(s_.Term(i)); }
  base::Result<uint64_t> LastIndex() override { return s_.LastIndex(); }
  // The fixed answer keeps index 2 inside the log's range after compaction. With the real first
  // index of 4, Term(2) would return 0 and not reach storage.
  base::Result<uint64_t> FirstIndex() override { return uint64_t{1}; }
  base::Result<raftpb::Snapshot> Snapshot() override { return Wrap(s_.Snapshot()); }

 private:
  template <typename T>
  static base::Result<T> Wrap(base::Result<T> r) {
    if (r.ok()) return r;
    // The context changes the message, so callers have to test the kind with base::Is rather than
    // compare whole statuses.
    return r.status().WithContext("storage");
  }
  // Held by reference, so the wrapped storage must outlive this object.
  MemoryStorage& s_;
};

TEST_F(RaftLogTest, CompactionIsRecognisedThroughAddedContext) {
  ASSERT_TRUE(storage.Append(Ents({{1, 1}, {2, 1}, {3, 2}, {4, 2}})).ok());
  ContextStorage wrapped(storage);
  RaftLog log(&wrapped, &logger);
  ASSERT_TRUE(storage.Compact(3).ok());
  // The log still believes index 1 is its first: the storage's answer is the
  // only sign of the compaction, and it came with context.
  auto t = log.Term(2);
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(base::Is(t.status(), kErrCompacted)) << t.status().ToString();
  EXPECT_EQ(t.status().message(), "storage: " + ErrCompacted().message());
  EXPECT_EQ(log.ZeroTermOnErrCompacted(t), 0u);
  // The offset is 5, so the whole range is read from storage, and Slice passes the compaction
  // error on instead of aborting.
  EXPECT_TRUE(base::Is(log.Slice(1, 4, kNoLimit).status(), kErrCompacted));
  // Index 4 survived the compaction and is still read normally.
  EXPECT_EQ(*log.Term(4), 2u);
}

}  // namespace
}  // namespace unicorv::hoard::raft
