#include "hoard/mvcc/kvstore.h"

#include "base/testing/log_capture.h"
#include "base/testing/temp_dir.h"
#include "hoard/mvcc/death_test_util.h"
#include "hoard/mvcc/backend/cistern_engine.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <regex>

namespace unicorv::hoard::mvcc {
namespace {

using backend::Backend;

class FixedIndex : public ConsistentIndexGetter {
 public:
  uint64_t ConsistentIndex() override { return index; }
  uint64_t index = 0;
};

// Every case runs over the in-memory engine and over a Cistern file.
class StoreTest : public ::testing::TestWithParam<bool> {
 protected:
  StoreTest() : cistern_(GetParam()) {
    if (cistern_) {
      temp_dir_.emplace("kvstore_test");
      dir_ = temp_dir_->path();
      env_ = backend::NewCisternEngineEnv({nullptr, 1 << 26});
    } else {
      dir_ = "/mem";
      env_ = backend::NewMemEngineEnv();
    }
    Open();
  }
  ~StoreTest() override {
    s_.reset();
    lessor_.reset();
    b_.reset();
  }

  void Open() {
    b_ = std::make_unique<Backend>(env_, dir_ + "/db");
    lessor_ = lease::NewLessor(b_.get(), {});
    s_ = std::make_unique<Store>(b_.get(), lessor_.get(), &ig_, StoreOptions{std::chrono::milliseconds(0), 3});
  }
  void Reopen() {
    s_.reset();
    lessor_.reset();
    ASSERT_TRUE(b_->Close().ok());
    b_.reset();
    Open();
  }
  // Backend keys of bucket "key", as revisions, with a 't' for tombstones.
  std::vector<std::string> StoredRevs() {
    auto& tx = b_->batch_tx();
    tx.Lock();
    auto r = tx.UnsafeRange(kKeyBucket, RevisionToBytes({0, 0}), RevisionToBytes({1 << 30, 0}), 0);
    tx.Unlock();
    std::vector<std::string> out;
    for (const auto& k : r.keys) {
      Revision rev = BytesToRevision(k);
      out.push_back(fmt::format("{}.{}{}", rev.main, rev.sub, HasTombstoneMark(k) ? "t" : ""));
    }
    return out;
  }
  std::string ValueAt(std::string_view key, int64_t rev) {
    auto r = s_->Range(key, std::nullopt, RangeOptions{0, rev, false});
    EXPECT_TRUE(r.status.ok()) << r.status.ToString();
    return r.result.kvs.empty() ? "<none>" : r.result.kvs[0].value();
  }

  const bool cistern_;
  std::optional<base::testing::TempDir> temp_dir_;
  std::string dir_;
  std::shared_ptr<backend::EngineEnv> env_;
  FixedIndex ig_;
  std::unique_ptr<Backend> b_;
  std::unique_ptr<lease::Lessor> lessor_;
  std::unique_ptr<Store> s_;
};

TEST_P(StoreTest, PutsGetRevisionsAndVersions) {
  EXPECT_EQ(s_->Rev(), 1);
  EXPECT_EQ(s_->FirstRev(), -1);
  EXPECT_EQ(s_->Put("foo", "bar", 0), 2);
  EXPECT_EQ(s_->Put("foo", "baz", 0), 3);
  auto r = s_->Range("foo", std::nullopt, {});
  ASSERT_TRUE(r.status.ok());
  ASSERT_EQ(r.result.kvs.size(), 1u);
  EXPECT_EQ(r.result.kvs[0].create_revision(), 2);
  EXPECT_EQ(r.result.kvs[0].mod_revision(), 3);
  EXPECT_EQ(r.result.kvs[0].version(), 2);
  EXPECT_EQ(ValueAt("foo", 2), "bar");
  EXPECT_EQ(r.result.rev, 3);
  EXPECT_EQ(StoredRevs(), (std::vector<std::string>{"2.0", "3.0"}));

  // Delete and put again: a new life.
  EXPECT_EQ(s_->DeleteRange("foo", std::nullopt), (std::pair<int64_t, int64_t>{1, 4}));
  EXPECT_EQ(s_->DeleteRange("foo", std::nullopt), (std::pair<int64_t, int64_t>{0, 4}));
  EXPECT_EQ(s_->Put("foo", "new", 0), 5);
  r = s_->Range("foo", std::nullopt, {});
  EXPECT_EQ(r.result.kvs[0].create_revision(), 5);
  EXPECT_EQ(r.result.kvs[0].version(), 1);
  EXPECT_EQ(ValueAt("foo", 4), "<none>");
}

TEST_P(StoreTest, TransactionsShareOneRevision) {
  s_->Put("c", "1", 0);  // rev 2
  int64_t id = s_->TxnBegin();
  EXPECT_EQ(*s_->TxnPut(id, "a", "x", 0), 3);
  auto in = s_->TxnRange(id, "a", std::nullopt, {});
  ASSERT_EQ(in.result.kvs.size(), 1u);
  EXPECT_EQ(in.result.rev, 3);
  EXPECT_EQ(*s_->TxnPut(id, "b", "y", 0), 3);
  auto del = s_->TxnDeleteRange(id, "c", std::nullopt);
  EXPECT_EQ(del->deleted, 1);
  EXPECT_EQ(del->rev, 3);
  EXPECT_EQ(s_->TxnPut(id + 1, "z", "", 0).status(), ErrTxnIDMismatch());
  EXPECT_EQ(s_->TxnEnd(id + 1), ErrTxnIDMismatch());
  ASSERT_TRUE(s_->TxnEnd(id).ok());
  EXPECT_EQ(s_->Rev(), 3);
  // The ended transaction's ID (and the between-transactions mark) no
  // longer reaches the locks it released, nor writes without them.
  for (int64_t stale : {id, int64_t{-1}}) {
    EXPECT_EQ(s_->TxnPut(stale, "z", "", 0).status(), ErrTxnIDMismatch());
    EXPECT_EQ(s_->TxnRange(stale, "a", std::nullopt, {}).status, ErrTxnIDMismatch());
    EXPECT_EQ(s_->TxnDeleteRange(stale, "a", std::nullopt).status(), ErrTxnIDMismatch());
    EXPECT_EQ(s_->TxnEnd(stale), ErrTxnIDMismatch());
  }
  EXPECT_EQ(s_->Rev(), 3);
  EXPECT_EQ(StoredRevs(), (std::vector<std::string>{"2.0", "3.0", "3.1", "3.2t"}));
  EXPECT_EQ(s_->TakeChanges().size(), 4u);

  // Deleting nothing: same revision unless the transaction changed something.
  id = s_->TxnBegin();
  EXPECT_EQ(s_->TxnDeleteRange(id, "nope", std::nullopt)->rev, 3);
  s_->TxnPut(id, "d", "", 0);
  EXPECT_EQ(s_->TxnDeleteRange(id, "nope", std::nullopt)->rev, 4);
  ASSERT_TRUE(s_->TxnEnd(id).ok());

  // A read-only transaction or an empty delete leaves Rev alone.
  ig_.index = 42;
  id = s_->TxnBegin();
  (void)s_->TxnDeleteRange(id, "nope", std::nullopt);
  ASSERT_TRUE(s_->TxnEnd(id).ok());
  EXPECT_EQ(s_->Rev(), 4);
  EXPECT_EQ(s_->ConsistentIndex(), 42u);
}

TEST_P(StoreTest, RangeLimitsAndRevisionErrors) {
  EXPECT_EQ(s_->ConsistentIndex(), 0u);
  s_->Put("a", "1", 0);
  s_->Put("b", "2", 0);
  s_->Put("c", "3", 0);  // rev 4
  auto r = s_->Range("a", std::string_view(""), RangeOptions{1, 0, false});
  EXPECT_EQ(r.result.kvs.size(), 1u);
  EXPECT_EQ(r.result.count, 3);
  r = s_->Range("a", std::string_view(""), RangeOptions{0, 0, true});
  EXPECT_TRUE(r.result.kvs.empty());
  EXPECT_EQ(r.result.count, 3);
  r = s_->Range("a", std::string_view(""), RangeOptions{0, 5, false});
  EXPECT_EQ(r.status, ErrFutureRev());
  EXPECT_EQ(r.result.count, -1);
  EXPECT_EQ(r.result.rev, 4);
  auto [done, st] = s_->Compact(3);
  ASSERT_TRUE(st.ok());
  done->Wait();
  r = s_->Range("a", std::string_view(""), RangeOptions{0, 2, false});
  EXPECT_EQ(r.status, ErrCompacted());
  EXPECT_EQ(r.result.rev, 0);
  EXPECT_TRUE(s_->Range("a", std::string_view(""), RangeOptions{0, 3, false}).status.ok());
  EXPECT_EQ(s_->FirstRev(), 3);
}

TEST_P(StoreTest, CompactionRemovesSupersededRecords) {
  s_->Put("k", "v2", 0);  // 2
  s_->Put("k", "v3", 0);  // 3
  s_->Put("d", "x", 0);   // 4
  s_->DeleteRange("d", std::nullopt);  // 5
  s_->Put("k", "v6", 0);  // 6
  EXPECT_EQ(s_->Compact(7).second, ErrFutureRev());
  base::testing::LogCapture log;
  auto [done, st] = s_->Compact(5);
  ASSERT_TRUE(st.ok());
  done->Wait();
  // The finishing line tells how long the pass took as a duration: under a
  // second a fraction of its unit ("312.5µs", "1.25ms"), never whole
  // milliseconds but by a nanosecond's chance.
  const std::regex finished(
      R"(finished scheduled compaction at 5 \(took ([0-9]+(\.[0-9]+)?(ns|µs|s)|[0-9]+\.[0-9]+ms|[0-9]+m[0-9.]+s)\))");
  EXPECT_EQ(std::ranges::count_if(log.Lines(), [&](const std::string& l) { return std::regex_match(l, finished); }),
            1);
  EXPECT_EQ(StoredRevs(), (std::vector<std::string>{"3.0", "6.0"}));
  EXPECT_EQ(ValueAt("k", 5), "v3");
  EXPECT_EQ(ValueAt("d", 5), "<none>");
  auto [again, st2] = s_->Compact(5);
  EXPECT_EQ(st2, ErrCompacted());
  ASSERT_NE(again, nullptr);
  again->Wait();
  // Compacting at the current revision is accepted.
  EXPECT_TRUE(s_->Compact(6).second.ok());
}

TEST_P(StoreTest, RestartRebuildsIndexLeasesAndCompaction) {
  ASSERT_TRUE(lessor_->Grant(7, 100).ok());
  s_->Put("a", "1", 7);
  s_->Put("b", "1", 0);
  s_->Put("a", "2", 7);
  s_->DeleteRange("b", std::nullopt);
  auto [done, st] = s_->Compact(3);
  ASSERT_TRUE(st.ok());
  done->Wait();
  s_->Put("c", "1", 0);
  {
    Store copy(b_.get(), lessor_.get(), nullptr);  // rebuilt from the same backend
    EXPECT_TRUE(s_->Equal(copy));
  }
  lessor_->SetRangeDeleter(s_.get());
  Reopen();
  EXPECT_EQ(s_->Rev(), 6);
  EXPECT_EQ(s_->FirstRev(), 3);
  EXPECT_EQ(lessor_->GetLease({"a"}), 7);
  EXPECT_EQ(ValueAt("a", 0), "2");
}

// A key's lease after a restart is that of its last record.
TEST_P(StoreTest, RestartAttachesTheLeaseOfEachKeysLastRecord) {
  ASSERT_TRUE(lessor_->Grant(7, 100).ok());
  ASSERT_TRUE(lessor_->Grant(8, 100).ok());
  s_->Put("kept", "1", 7);
  s_->Put("moved", "1", 7);
  s_->Put("moved", "2", 8);
  s_->Put("dropped", "1", 7);
  s_->Put("dropped", "2", 0);
  s_->Put("deleted", "1", 8);
  s_->DeleteRange("deleted", std::nullopt);
  s_->Put("recreated", "1", 8);
  s_->DeleteRange("recreated", std::nullopt);
  s_->Put("recreated", "2", 0);
  Reopen();
  struct Case {
    const char* key;
    lease::LeaseID want;
  } cases[] = {{"kept", 7}, {"moved", 8}, {"dropped", 0}, {"deleted", 0}, {"recreated", 0}};
  for (const Case& c : cases) EXPECT_EQ(lessor_->GetLease({c.key}), c.want) << c.key;
}

// A stored record that does not decode ends the process, and the line says
// what in it is malformed, whether a range or the rebuild at a restart
// reads it.
TEST_P(StoreTest, UndecodableRecordIsFatalWithTheReason) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    std::string record;
    const char* reason;
  } cases[] = {
      {std::string("\x0a\x05" "ab", 4), "proto: KeyValue: unexpected end of data"},
      {std::string("\x0f", 1), "proto: illegal wireType 7"},
      {std::string("\x0c", 1), "proto: KeyValue: wiretype end group for non-group"},
  };
  s_->Put("a", "v", 0);  // stored at (2, 0)
  for (const Case& c : cases) {
    auto& tx = b_->batch_tx();
    tx.Lock();
    tx.UnsafePut(kKeyBucket, RevisionToBytes({2, 0}), c.record);
    tx.Unlock();
    const std::string line = std::string("cannot unmarshal event: ") + c.reason;
    UNICORV_EXPECT_FATAL(s_->Range("a", std::nullopt, RangeOptions{}), line) << c.reason;
    UNICORV_EXPECT_FATAL(Reopen(), line) << c.reason;
  }
}

TEST_P(StoreTest, RestartResumesScheduledCompaction) {
  s_->Put("k", "1", 0);
  s_->Put("k", "2", 0);
  s_->Put("k", "3", 0);  // rev 4
  // A compaction accepted but cut short before its removal pass finished.
  auto& tx = b_->batch_tx();
  tx.Lock();
  tx.UnsafePut(kMetaBucket, kScheduledCompactKey, RevisionToBytes({3, 0}));
  tx.Unlock();
  Reopen();
  EXPECT_EQ(s_->FirstRev(), 3);
  s_->Compact(3).first->Wait();
  EXPECT_EQ(StoredRevs(), (std::vector<std::string>{"3.0", "4.0"}));
}

TEST_P(StoreTest, RemovalPassWorksInBatches) {
  // Batch limit 3 in this fixture: 6 removable records take three batches.
  for (int i = 0; i < 7; ++i) s_->Put("k", std::to_string(i), 0);
  auto [done, st] = s_->Compact(8);
  ASSERT_TRUE(st.ok());
  done->Wait();
  EXPECT_EQ(StoredRevs(), (std::vector<std::string>{"8.0"}));
}

TEST_P(StoreTest, RestoreDuringRemovalPassStopsItAndTheNextRebuildResumes) {
  // A removal pass that pauses for an hour after its first batch of 3.
  s_.reset();
  s_ = std::make_unique<Store>(b_.get(), lessor_.get(), &ig_,
                               StoreOptions{std::chrono::hours(1), 3});
  for (int i = 0; i < 8; ++i) s_->Put("k", std::to_string(i), 0);  // 2..9
  auto [done, st] = s_->Compact(9);
  ASSERT_TRUE(st.ok());
  // Another backend with one key; Restore must not wait for the pause.
  Backend other(env_, dir_ + "/other");
  Store(&other, nullptr, nullptr).Close().ok();  // a key space of its own
  lessor_->Recover(&other, s_.get());
  ASSERT_TRUE(s_->Restore(&other).ok());
  EXPECT_EQ(s_->Rev(), 1);
  EXPECT_FALSE(done->HasBeenNotified());  // the stopped compaction never reports done
  lessor_->Recover(b_.get(), s_.get());
  ASSERT_TRUE(s_->Restore(b_.get()).ok());  // resumes the compaction at 9
  EXPECT_EQ(s_->FirstRev(), 9);
  EXPECT_EQ(ValueAt("k", 9), "7");
  ASSERT_TRUE(other.Close().ok());
}

// Random puts, deletes, ranges at old revisions and compactions against a
// plain model: the full history of every key, by revision.
// The hash that members compare: every record, with the writes not yet
// committed, but not the consistent index, which differs between members
// holding the same data.
TEST_P(StoreTest, HashCoversUncommittedWritesButNotTheConsistentIndex) {
  ig_.index = 7;
  s_->Put("a", "1", 0);
  auto h1 = s_->Hash();
  ASSERT_TRUE(h1.ok()) << h1.status().ToString();
  EXPECT_EQ(h1->rev, 2);

  ig_.index = 8;
  s_->Commit();
  ASSERT_EQ(s_->ConsistentIndex(), 8u);
  auto same = s_->Hash();
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->hash, h1->hash);

  // No commit in between: Hash makes it.
  s_->Put("a", "2", 0);
  auto h2 = s_->Hash();
  ASSERT_TRUE(h2.ok());
  EXPECT_NE(h2->hash, h1->hash);
  EXPECT_EQ(h2->rev, 3);
}

TEST_P(StoreTest, MatchesModel) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  // history[rev] = the whole key space after rev.
  std::map<int64_t, std::map<std::string, std::string>> history;
  history[1] = {};
  int64_t compacted = -1;
  auto key = [&] { return std::string(1, static_cast<char>('a' + rng() % 8)); };
  for (int step = 0; step < 600; ++step) {
    int op = rng() % 10;
    int64_t rev = s_->Rev();
    auto state = history[rev];
    if (op < 5) {
      std::string k = key(), v = std::to_string(step);
      ASSERT_EQ(s_->Put(k, v, 0), rev + 1);
      state[k] = v;
      history[rev + 1] = state;
    } else if (op < 7) {
      std::string a = key(), b = key();
      if (b < a) std::swap(a, b);
      auto [n, r] = s_->DeleteRange(a, std::string_view(b));
      int64_t want = 0;
      for (auto it = state.lower_bound(a); it != state.end() && it->first < b;) {
        it = state.erase(it);
        ++want;
      }
      ASSERT_EQ(n, want);
      if (n > 0) history[r] = state;
    } else if (op < 9) {
      int64_t at = 1 + static_cast<int64_t>(rng() % rev);
      auto got = s_->Range("a", std::string_view(""), RangeOptions{0, at, false});
      if (at < compacted) {
        ASSERT_EQ(got.status, ErrCompacted());
        continue;
      }
      ASSERT_TRUE(got.status.ok()) << got.status.ToString();
      const auto& want = history[at];
      ASSERT_EQ(got.result.kvs.size(), want.size()) << "at " << at;
      size_t i = 0;
      for (const auto& [k, v] : want) {
        ASSERT_EQ(got.result.kvs[i].key(), k);
        ASSERT_EQ(got.result.kvs[i].value(), v);
        ++i;
      }
    } else {
      int64_t at = 1 + static_cast<int64_t>(rng() % rev);
      auto [done, st] = s_->Compact(at);
      if (at <= compacted) {
        ASSERT_EQ(st, ErrCompacted());
      } else {
        ASSERT_TRUE(st.ok());
        compacted = at;
      }
      done->Wait();
    }
  }
  {
    Store rebuilt(b_.get(), nullptr, nullptr);
    EXPECT_TRUE(s_->Equal(rebuilt));
  }
  // A restart over the file recovers the same key space.
  auto before = s_->Range("a", std::string_view(""), {});
  int64_t rev = s_->Rev();
  Reopen();
  EXPECT_EQ(s_->Rev(), rev);
  auto after = s_->Range("a", std::string_view(""), {});
  ASSERT_EQ(after.result.kvs.size(), before.result.kvs.size());
  for (size_t i = 0; i < after.result.kvs.size(); ++i) {
    EXPECT_EQ(after.result.kvs[i].SerializeAsString(), before.result.kvs[i].SerializeAsString());
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, StoreTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Cistern" : "Memory"; });

}  // namespace
}  // namespace unicorv::hoard::mvcc
