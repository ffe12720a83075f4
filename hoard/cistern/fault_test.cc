// Durability under faults: failed syncs, failed and short writes, torn meta
// writes and simulated power loss (every unsynced byte dropped). Reopening
// must give the last committed state, or the state of a commit that reported
// failure only when its meta page fully reached the disk; never a crash or a
// silent loss.
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "hoard/cistern/db.h"
#include "hoard/cistern/testutil.h"
#include "hoard/pkg/fileutil/fault_fs.h"

namespace unicorv::hoard::cistern {
namespace {

using pkg::fileutil::FaultFileSystem;
using pkg::fileutil::FsOp;
using KV = std::map<std::string, std::string>;

class FaultTest : public ::testing::Test {
 protected:
  void Open() {
    Options o;
    o.FileSystem = &fs_;
    db_ = testing::MustOpen(path_, o);
    ASSERT_NE(db_, nullptr);
  }
  // Simulated power loss, then a fresh open through the same file system.
  void PowerLoss(std::optional<size_t> keep = std::nullopt) {
    if (keep) {
      fs_.PullThePlugKeeping(path_, *keep);
    } else {
      fs_.PullThePlug();
    }
    fs_.ClearFaults();
    // The dead handle stays open while the file is reopened, as a restart
    // would find it: its lock went with the power.
    std::unique_ptr<DB> dead = std::move(db_);
    Options o;
    o.FileSystem = &fs_;
    o.Timeout = std::chrono::seconds(10);  // fail rather than hang on a kept lock
    db_ = testing::MustOpen(path_, o);
    ASSERT_NE(db_, nullptr);
    dead.reset();
  }
  base::Status PutAll(const KV& kv) {
    return db_->Update([&](Tx& tx) {
      UNICORV_ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucketIfNotExists("data"));
      for (const auto& [k, v] : kv) UNICORV_RETURN_IF_ERROR(b->Put(k, v));
      return base::OkStatus();
    });
  }
  KV ReadAll() {
    KV out;
    base::Status s = db_->View([&](Tx& tx) {
      Bucket* b = tx.Bucket("data");
      if (b == nullptr) return base::OkStatus();
      return b->ForEach([&](std::string_view k, std::optional<std::string_view> v) {
        out[std::string(k)] = std::string(v.value_or(""));
        return base::OkStatus();
      });
    });
    EXPECT_TRUE(s.ok()) << s.ToString();
    return out;
  }
  static KV Batch(int round, int n) {
    KV kv;
    for (int i = 0; i < n; ++i) {
      kv["k" + std::to_string((round * 7919 + i * 31) % 997)] = std::string(50 + i % 300, 'a' + round % 26);
    }
    return kv;
  }

  testing::TempDir dir_;
  std::string path_ = dir_.File("db");
  FaultFileSystem fs_;
  std::unique_ptr<DB> db_;
};

TEST_F(FaultTest, PowerLossAfterEachCommitKeepsThatCommit) {
  Open();
  KV model;
  for (int round = 0; round < 25; ++round) {
    KV kv = Batch(round, 1 + round * 13);
    ASSERT_TRUE(PutAll(kv).ok());
    for (auto& [k, v] : kv) model[k] = v;
    PowerLoss();
    ASSERT_EQ(ReadAll(), model) << "round " << round;
    ASSERT_EQ(testing::CheckDB(*db_), "");
  }
}

TEST_F(FaultTest, FailedPageSyncRollsBackAndHandleStaysUsable) {
  Open();
  ASSERT_TRUE(PutAll({{"a", "1"}}).ok());
  fs_.Inject({.op = FsOp::kDataSync, .path_contains = "db"});
  base::Status s = PutAll({{"b", "2"}});
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(ReadAll(), (KV{{"a", "1"}}));
  // Nothing of the failed commit is referenced: later commits work, and a
  // power loss keeps exactly the committed state.
  ASSERT_TRUE(PutAll({{"c", "3"}}).ok());
  PowerLoss();
  EXPECT_EQ(ReadAll(), (KV{{"a", "1"}, {"c", "3"}}));
  EXPECT_EQ(testing::CheckDB(*db_), "");
}

TEST_F(FaultTest, FailedOrShortPageWriteLeavesCommittedState) {
  for (std::optional<size_t> short_bytes : {std::optional<size_t>(), std::optional<size_t>(100)}) {
    SCOPED_TRACE(short_bytes ? "short write" : "failed write");
    std::filesystem::remove(path_);
    Open();
    ASSERT_TRUE(PutAll({{"a", "1"}}).ok());
    fs_.Inject({.op = FsOp::kWrite, .path_contains = "db", .short_bytes = short_bytes});
    EXPECT_FALSE(PutAll({{"b", std::string(5000, 'b')}}).ok());
    EXPECT_EQ(ReadAll(), (KV{{"a", "1"}}));
    ASSERT_TRUE(PutAll({{"c", "3"}}).ok());
    PowerLoss();
    EXPECT_EQ(ReadAll(), (KV{{"a", "1"}, {"c", "3"}}));
    EXPECT_EQ(testing::CheckDB(*db_), "");
    db_.reset();
  }
}

TEST_F(FaultTest, FailedMetaWriteOrSyncStopsWrites) {
  struct Case {
    const char* name;
    FsOp op;
  };
  // An empty commit writes the free-list page, then the meta page; it syncs
  // after each. skip = 1 hits the meta page's write or sync.
  for (Case c : {Case{"meta write", FsOp::kWrite}, Case{"meta sync", FsOp::kDataSync}}) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path_);
    Open();
    ASSERT_TRUE(PutAll({{"a", "1"}}).ok());
    fs_.Inject({.op = c.op, .path_contains = "db", .skip = 1});
    base::Status failed = db_->Update([](Tx&) { return base::OkStatus(); });
    ASSERT_FALSE(failed.ok());
    // Later writes are refused with the stored error; reads go on.
    auto tx = db_->Begin(true);
    ASSERT_FALSE(tx.ok());
    EXPECT_EQ(tx.status().code(), failed.code());
    EXPECT_NE(tx.status().message().find(failed.message()), std::string::npos) << tx.status().ToString();
    EXPECT_FALSE(PutAll({{"b", "2"}}).ok());
    EXPECT_EQ(ReadAll(), (KV{{"a", "1"}}));
    // A new handle (after the operator deals with the disk) writes again.
    PowerLoss();
    EXPECT_EQ(ReadAll(), (KV{{"a", "1"}}));
    EXPECT_TRUE(PutAll({{"b", "2"}}).ok());
    db_.reset();
  }
}

TEST_F(FaultTest, TornMetaWriteFallsBackToPreviousCommit) {
  // keep: bytes of the unsynced meta page write that survive the power loss.
  // The record spans page bytes 16..79; anything short of all of it fails
  // the checksum and the other meta page, the previous commit, is current.
  for (size_t keep : {size_t{0}, size_t{16}, size_t{40}, size_t{79}, size_t{80}, size_t{4096}}) {
    SCOPED_TRACE("keep " + std::to_string(keep));
    std::filesystem::remove(path_);
    Open();
    ASSERT_TRUE(PutAll({{"a", "1"}}).ok());
    fs_.Inject({.op = FsOp::kDataSync, .path_contains = "db", .skip = 1});
    ASSERT_FALSE(PutAll({{"b", "2"}}).ok());
    PowerLoss(keep);
    KV want = keep >= 80 ? KV{{"a", "1"}, {"b", "2"}} : KV{{"a", "1"}};
    EXPECT_EQ(ReadAll(), want);
    EXPECT_EQ(testing::CheckDB(*db_), "");
    db_.reset();
  }
}

TEST_F(FaultTest, FailedGrowthIsReportedAndRolledBack) {
  Open();
  fs_.Inject({.op = FsOp::kTruncate, .path_contains = "db"});
  base::Status s = PutAll({{"a", "1"}});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message().rfind("file resize error: ", 0), 0u) << s.ToString();
  fs_.Inject({.op = FsOp::kSync, .path_contains = "db"});
  s = PutAll({{"a", "1"}});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message().rfind("file sync error: ", 0), 0u) << s.ToString();
  EXPECT_TRUE(PutAll({{"a", "1"}}).ok());
  PowerLoss();
  EXPECT_EQ(ReadAll(), (KV{{"a", "1"}}));
}


// Every stat of the file during an open may fail: the open reports it.
TEST_F(FaultTest, FailedStatDuringOpenFailsTheOpen) {
  Open();
  ASSERT_TRUE(PutAll({{"a", "1"}}).ok());
  db_.reset();
  Options o;
  o.FileSystem = &fs_;
  for (int skip = 0; skip < 3; ++skip) {
    fs_.ClearFaults();
    fs_.Inject({.op = FsOp::kSize, .path_contains = "db", .skip = skip});
    auto db = DB::Open(path_, 0600, o);
    EXPECT_FALSE(db.ok()) << "stat " << skip;
  }
  fs_.ClearFaults();
  Open();
  EXPECT_EQ(ReadAll(), (KV{{"a", "1"}}));
}

TEST_F(FaultTest, FailedBatchCommitReachesEveryCaller) {
  Open();
  ASSERT_TRUE(PutAll({{"a", "1"}}).ok());
  db_->MaxBatchSize = 2;
  db_->MaxBatchDelay = std::chrono::hours(1);  // only the size limit triggers
  fs_.Inject({.op = FsOp::kDataSync, .path_contains = "db"});
  base::Status results[2];
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      results[i] = db_->Batch([i](Tx& tx) { return tx.Bucket("data")->Put("b" + std::to_string(i), "2"); });
    });
  }
  for (auto& t : threads) t.join();
  for (const base::Status& s : results) EXPECT_FALSE(s.ok());
  EXPECT_EQ(results[0], results[1]);
  EXPECT_EQ(ReadAll(), (KV{{"a", "1"}}));
}

}  // namespace
}  // namespace unicorv::hoard::cistern
