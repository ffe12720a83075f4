/*
 * Exercises MemoryStorage through its public calls, mostly starting from Fixture's small compacted
 * log. Log contents are compared as index and term pairs through IndexTerms, so entry data plays
 * no part. Out-of-range calls are checked as death tests, which run in a child process, so the
 * storage stays usable in the lines after them.
 */
#include "hoard/raft/storage.h"

#include <gtest/gtest.h>

#include "hoard/raft/errors.h"
#include "hoard/raft/test_util.h"

namespace unicorv::hoard::raft {
namespace {

using testing::E;
using testing::Ents;

// A storage compacted at 3 (dummy 3/3) holding entries 4/4 and 5/5.
std::unique_ptr<MemoryStorage> Fixture() {
  auto s = std::make_unique<MemoryStorage>();
  // The snapshot puts the compaction mark at 3, so the append must begin at 4 to leave no gap.
  EXPECT_TRUE(s->ApplySnapshot(raftpb::Snapshot{.Metadata = {.Index = 3, .Term = 3}}).ok());
  EXPECT_TRUE(s->Append(Ents({{4, 4}, {5, 5}})).ok());
  return s;
}

std::vector<std::pair<uint64_t, uint64_t>> IndexTerms(const std::vector<Entry>& es) {
  std::vector<std::pair<uint64_t, uint64_t>> out;
  for (const Entry& e : es) out.emplace_back(e.Index, e.Term);
  return out;
}

TEST(MemoryStorage, NewStorageIsEmpty) {
  MemoryStorage s;
  EXPECT_EQ(*s.FirstIndex(), 1u);
  EXPECT_EQ(*s.LastIndex(), 0u);
  EXPECT_EQ(*s.Term(0), 0u);
  // The empty range lies above the mark at 0, so the answer is unavailable; starting at 0 hits the
  // mark itself.
  EXPECT_EQ(s.Entries(1, 1, kNoLimit).status(), ErrEntryUnavailable());
  EXPECT_EQ(s.Entries(0, 1, kNoLimit).status(), ErrCompacted());
}

TEST(MemoryStorage, TermAndEntriesAroundTheCompactionPoint) {
  auto s = Fixture();
  EXPECT_EQ(s->Term(2).status(), ErrCompacted());
  EXPECT_EQ(*s->Term(3), 3u);
  EXPECT_EQ(*s->Term(5), 5u);
  EXPECT_EQ(s->Term(6).status(), ErrEntryUnavailable());

  EXPECT_EQ(s->Entries(3, 5, kNoLimit).status(), ErrCompacted());
  EXPECT_EQ(IndexTerms(*s->Entries(4, 6, kNoLimit)), IndexTerms(Ents({{4, 4}, {5, 5}})));
  // The size limit keeps the first entry always, then whole entries only.
  uint64_t one = E(4, 4).Size();
  EXPECT_EQ(s->Entries(4, 6, 0)->size(), 1u);
  EXPECT_EQ(s->Entries(4, 6, one)->size(), 1u);
  // Both entries encode to the same size, so twice that is exactly their sum and the limit is
  // inclusive.
  EXPECT_EQ(s->Entries(4, 6, 2 * one)->size(), 2u);
  // hi is exclusive: 6 reaches the last entry, 5, and 7 asks for one that is not there.
  EXPECT_DEATH((void)s->Entries(4, 7, kNoLimit), "entries' hi\\(7\\) is out of bound lastindex\\(5\\)");
}

TEST(MemoryStorage, Compact) {
  auto s = Fixture();
  EXPECT_EQ(s->Compact(3), ErrCompacted());
  EXPECT_DEATH((void)s->Compact(6), "compact 6 is out of bound lastindex\\(5\\)");
  ASSERT_TRUE(s->Compact(4).ok());
  EXPECT_EQ(*s->FirstIndex(), 5u);
  // The term at the compaction point stays readable although entry 4 itself is gone.
  EXPECT_EQ(*s->Term(4), 4u);
  EXPECT_EQ(IndexTerms(*s->Entries(5, 6, kNoLimit)), IndexTerms(Ents({{5, 5}})));
}

TEST(MemoryStorage, Append) {
  struct Case {
    const char* name;
    std::vector<Entry> append;
    std::vector<std::pair<uint64_t, uint64_t>> want;  // entries after the dummy
  };
  // Writing at an index drops everything held from there on: in the partly compacted case 2 and 3
  // are skipped, 4 is rewritten with term 5, and the old 5 goes.
  const Case cases[] = {
      {"same entries", Ents({{4, 4}, {5, 5}}), {{4, 4}, {5, 5}}},
      {"replace and extend", Ents({{4, 6}, {5, 6}, {6, 6}}), {{4, 6}, {5, 6}, {6, 6}}},
      {"truncate the tail", Ents({{4, 4}, {5, 7}}), {{4, 4}, {5, 7}}},
      {"all compacted", Ents({{1, 1}, {2, 2}}), {{4, 4}, {5, 5}}},
      {"partly compacted", Ents({{2, 3}, {3, 3}, {4, 5}}), {{4, 5}}},
      {"directly after", Ents({{6, 5}}), {{4, 4}, {5, 5}, {6, 5}}},
      {"later entry drops the rest", Ents({{5, 6}}), {{4, 4}, {5, 6}}},
  };
  for (const Case& c : cases) {
    auto s = Fixture();
    ASSERT_TRUE(s->Append(c.append).ok()) << c.name;
    EXPECT_EQ(IndexTerms(*s->Entries(4, *s->LastIndex() + 1, kNoLimit)), c.want) << c.name;
  }
  auto s = Fixture();
  // Starting at 7 would leave a hole at 6.
  EXPECT_DEATH((void)s->Append(Ents({{7, 5}})), "missing log entry \\[last: 5, append at: 7\\]");
}

TEST(MemoryStorage, Snapshots) {
  auto s = Fixture();
  EXPECT_EQ(s->ApplySnapshot(raftpb::Snapshot{.Metadata = {.Index = 3, .Term = 3}}), ErrSnapshotOutOfDate());
  EXPECT_EQ(s->CreateSnapshot(3, nullptr, "x").status(), ErrSnapshotOutOfDate());
  EXPECT_DEATH((void)s->CreateSnapshot(6, nullptr, ""), "snapshot 6 is out of bound lastindex\\(5\\)");

  ConfState cs{.Nodes = {1, 2, 3}};
  auto snap = s->CreateSnapshot(4, &cs, "data");
  ASSERT_TRUE(snap.ok());
  EXPECT_EQ(snap->Metadata.Index, 4u);
  EXPECT_EQ(snap->Metadata.Term, 4u);
  EXPECT_EQ(*snap->Data, "data");
  // Without a new membership the previous one stays; no entries are dropped.
  snap = s->CreateSnapshot(5, nullptr, "more");
  EXPECT_EQ(snap->Metadata.ConfState.Nodes, cs.Nodes);
  EXPECT_EQ(*s->FirstIndex(), 4u);
  EXPECT_EQ(s->InitialState()->conf_state.Nodes, cs.Nodes);

  // Index 9 is past the end of the log, so entries 4 and 5 go, leaving an empty log that starts at
  // 10.
  ASSERT_TRUE(s->ApplySnapshot(raftpb::Snapshot{.Metadata = {.Index = 9, .Term = 7}}).ok());
  EXPECT_EQ(*s->FirstIndex(), 10u);
  EXPECT_EQ(*s->LastIndex(), 9u);
  EXPECT_EQ(*s->Term(9), 7u);
}

}  // namespace
}  // namespace unicorv::hoard::raft
