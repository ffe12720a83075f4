#include "hoard/mvcc/backend/backend.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "base/testing/temp_dir.h"
#include "hoard/mvcc/backend/cistern_engine.h"
#include "hoard/mvcc/backend/metrics.h"
#include "hoard/mvcc/death_test_util.h"
#include "hoard/pkg/fileutil/fault_fs.h"

namespace unicorv::hoard::mvcc::backend {
namespace {

// A long interval keeps the loop out of the way; tests commit explicitly.
BackendOptions Quiet() { return BackendOptions{std::chrono::hours(1), 10000, 10000}; }

// Every case runs over the in-memory engine and over Cistern files.
class BackendTest : public ::testing::TestWithParam<bool> {
 protected:
  BackendTest()
      : cistern_(GetParam()),
        dir_(MakeDir()),
        env_(cistern_ ? NewCisternEngineEnv({nullptr, 1 << 26}) : NewMemEngineEnv()),
        b_(std::make_unique<Backend>(env_, dir_ + "/db", Quiet())) {
    auto& tx = b_->batch_tx();
    tx.Lock();
    tx.UnsafeCreateBucket("key");
    tx.Unlock();
  }
  void Put(std::string_view k, std::string_view v) {
    auto& tx = b_->batch_tx();
    tx.Lock();
    tx.UnsafePut("key", k, v);
    tx.Unlock();
  }
  std::vector<std::string> Keys(Backend& b) {
    auto& tx = b.batch_tx();
    tx.Lock();
    auto r = tx.UnsafeRange("key", "", "\xff", 0);
    tx.Unlock();
    return r.keys;
  }

  std::string MakeDir() {
    if (!cistern_) return "/mem";
    temp_dir_.emplace("backend_test");
    return temp_dir_->path();
  }
  ~BackendTest() override {
    b_.reset();
  }

  const bool cistern_;
  std::optional<base::testing::TempDir> temp_dir_;
  const std::string dir_;
  std::shared_ptr<EngineEnv> env_;
  std::unique_ptr<Backend> b_;
};

INSTANTIATE_TEST_SUITE_P(Engines, BackendTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Cistern" : "Memory"; });

TEST_P(BackendTest, RangeSeesUncommittedChangesAndLimits) {
  auto& tx = b_->batch_tx();
  tx.Lock();
  for (auto k : {"a", "b", "c", "d", "e"}) tx.UnsafePut("key", k, std::string("v") + k);
  EXPECT_EQ(tx.UnsafeRange("key", "c", "", 0).values, (std::vector<std::string>{"vc"}));
  EXPECT_TRUE(tx.UnsafeRange("key", "zz", "", 0).keys.empty());
  EXPECT_EQ(tx.UnsafeRange("key", "b", "e", 0).keys, (std::vector<std::string>{"b", "c", "d"}));
  EXPECT_EQ(tx.UnsafeRange("key", "a", "z", 3).keys.size(), 3u);
  int seen = 0;
  EXPECT_TRUE(tx.UnsafeForEach("missing", [&](auto, auto) { ++seen; return base::OkStatus(); }).ok());
  EXPECT_EQ(tx.UnsafeForEach("key", [&](auto k, auto) {
              return k == "c" ? base::Aborted("stop") : (++seen, base::OkStatus());
            }).code(),
            base::Code::kAborted);
  EXPECT_EQ(seen, 2);
  tx.UnsafeCreateBucket("key");  // existing: fine, and counts
  tx.UnsafeDelete("key", "zz");    // absent: changes nothing, and counts
  EXPECT_EQ(tx.PendingForTest(), 8);
  tx.Unlock();
}

// A write the caller got wrong ends the process and says what it was; the
// engine's own refusals (Cistern's key and bucket name rules) come with it.
TEST_P(BackendTest, AMisusedWriteTransactionEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    bool cistern_only;
    std::function<void(BatchTx&)> use;
    const char* line;
  } cases[] = {
      {false, [](BatchTx& tx) { tx.UnsafePut("absent", "k", "v"); }, "bucket absent does not exist"},
      {false, [](BatchTx& tx) { tx.UnsafeDelete("absent", "k"); }, "bucket absent does not exist"},
      {false, [](BatchTx& tx) { tx.UnsafeRange("absent", "k", "", 0); }, "bucket absent does not exist"},
      {false, [](BatchTx& tx) { tx.UnsafeRange("absent", "a", "z", 0); }, "bucket absent does not exist"},
      {true, [](BatchTx& tx) { tx.UnsafeCreateBucket(""); }, "cannot create bucket  \\(bucket name required\\)"},
      {true, [](BatchTx& tx) { tx.UnsafePut("key", "", "v"); }, "cannot put key into bucket \\(key required\\)"},
      {true, [](BatchTx& tx) { tx.UnsafePut("key", std::string(32769, 'k'), "v"); },
       "cannot put key into bucket \\(key too large\\)"},
  };
  auto& tx = b_->batch_tx();
  for (const Case& c : cases) {
    if (c.cistern_only && !cistern_) continue;
    UNICORV_EXPECT_FATAL(({
                           tx.Lock();
                           c.use(tx);
                         }),
                         c.line)
        << c.line;
  }
  // The largest key the engine takes is stored.
  Put(std::string(32768, 'k'), "v");
  EXPECT_EQ(Keys(*b_).size(), 1u);
}

TEST_P(BackendTest, UnlockCommitsAtTheBatchLimit) {
  b_->ForceCommit();
  int64_t before = b_->Commits();
  for (int i = 0; i < 9999; ++i) Put("k" + std::to_string(i), "v");
  EXPECT_EQ(b_->Commits(), before);
  Put("last", "v");
  EXPECT_EQ(b_->Commits(), before + 1);
  EXPECT_EQ(b_->batch_tx().PendingForTest(), 0);
  // One holder with 25,000 changes commits once, at its Unlock.
  auto& tx = b_->batch_tx();
  tx.Lock();
  for (int i = 0; i < 25000; ++i) tx.UnsafePut("key", "m" + std::to_string(i), "v");
  EXPECT_EQ(b_->Commits(), before + 1);
  tx.Unlock();
  EXPECT_EQ(b_->Commits(), before + 2);
  // An idle commit refreshes the size and commits nothing.
  b_->ForceCommit();
  EXPECT_EQ(b_->Commits(), before + 2);
  EXPECT_GT(b_->Size(), 0);
}

TEST_P(BackendTest, EveryCommitIsTimed) {
  uint64_t before = CommitDurations().Snapshot().count;
  int64_t commits = b_->Commits();
  Put("a", "1");
  b_->ForceCommit();
  b_->ForceCommit();  // nothing pending: no commit, no observation
  Put("b", "2");
  ASSERT_TRUE(b_->Close().ok());
  EXPECT_EQ(b_->Commits() - commits, 2);
  EXPECT_EQ(CommitDurations().Snapshot().count - before, 2u);
}

TEST_P(BackendTest, CloseCommitsPendingChanges) {
  Put("a", "1");
  ASSERT_TRUE(b_->Close().ok());
  Backend again(env_, dir_ + "/db", Quiet());
  EXPECT_EQ(Keys(again), (std::vector<std::string>{"a"}));
}

TEST_P(BackendTest, SnapshotHoldsCommittedState) {
  Put("a", "1");
  auto snap = b_->TakeSnapshot();  // commits first
  Put("b", "2");
  b_->ForceCommit();
  std::ostringstream out;
  auto n = snap->WriteTo(out);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, static_cast<int64_t>(out.str().size()));
  EXPECT_EQ(*n, snap->Size());
  if (cistern_) {
    // The stream is a database file holding the state at the snapshot.
    std::ofstream(dir_ + "/copy", std::ios::binary) << out.str();
    Backend copy(env_, dir_ + "/copy", Quiet());
    EXPECT_EQ(Keys(copy), (std::vector<std::string>{"a"}));
  }
  // Defragmentation refuses while a snapshot reads the old file.
  EXPECT_EQ(b_->Defrag().code(), base::Code::kFailedPrecondition);
  ASSERT_TRUE(snap->Close().ok());
  EXPECT_TRUE(b_->Defrag().ok());
}

TEST_P(BackendTest, HashCoversCommittedNonIgnoredPairs) {
  Put("a", "1");
  b_->ForceCommit();
  uint32_t h1 = *b_->Hash({});
  Put("b", "2");  // uncommitted
  EXPECT_EQ(*b_->Hash({}), h1);
  b_->ForceCommit();
  uint32_t h2 = *b_->Hash({});
  EXPECT_NE(h2, h1);
  EXPECT_EQ(*b_->Hash({{"key", "b"}}), h1);

  // Same content written another way hashes the same.
  Backend other(env_, dir_ + "/other", Quiet());
  auto& tx = other.batch_tx();
  tx.Lock();
  tx.UnsafeCreateBucket("key");
  tx.UnsafePut("key", "b", "2");
  tx.UnsafePut("key", "a", "1");
  tx.Unlock();
  other.ForceCommit();
  EXPECT_EQ(*other.Hash({}), h2);
  // Bucket name "key", then "a","1","b","2", fed without separators.
  EXPECT_EQ(h2, Crc32c(0, "keya1b2"));
  EXPECT_EQ(Crc32c(0, "123456789"), 0xE3069283u);
}

TEST_P(BackendTest, OpenRemovesStaleDefragmentFile) {
  b_.reset();
  {
    Backend stale(env_, dir_ + "/db.tmp", Quiet());  // a copy left by a killed defragment
  }
  ASSERT_TRUE(env_->Exists(dir_ + "/db.tmp"));
  b_ = std::make_unique<Backend>(env_, dir_ + "/db", Quiet());
  EXPECT_FALSE(env_->Exists(dir_ + "/db.tmp"));
}

TEST_P(BackendTest, DefragCopiesInBatchesAndKeepsEveryPair) {
  BackendOptions o = Quiet();
  b_.reset();
  b_ = std::make_unique<Backend>(env_, dir_ + "/db", o);
  auto& tx = b_->batch_tx();
  tx.Lock();
  for (int i = 0; i < 25000; ++i) tx.UnsafePut("key", fmt::format("{:06}", i), "v");
  tx.Unlock();
  b_->ForceCommit();
  uint32_t before = *b_->Hash({});
  // A stale temporary file of an earlier, interrupted run.
  {
    Backend stale(env_, dir_ + "/db.tmp", Quiet());
    auto& st = stale.batch_tx();
    st.Lock();
    st.UnsafeCreateBucket("junk");
    st.Unlock();
  }
  ASSERT_TRUE(b_->Defrag().ok());
  EXPECT_EQ(b_->DefragCommitsForTest(), 3);
  EXPECT_EQ(*b_->Hash({}), before);
  EXPECT_FALSE(env_->Exists(dir_ + "/db.tmp"));
  Put("after", "1");  // still writable
  EXPECT_EQ(Keys(*b_).size(), 25001u);
}

}  // namespace
}  // namespace unicorv::hoard::mvcc::backend

namespace unicorv::hoard::mvcc::backend {
namespace {

// Power loss under a Cistern file right after a defragmentation.
class BackendPlugTest : public ::testing::Test {
 protected:
  BackendPlugTest() {
    dir_ = temp_dir_.path();
    env_ = NewCisternEngineEnv({&fs_, 1 << 26});
  }

  std::unique_ptr<Backend> Open() { return std::make_unique<Backend>(env_, dir_ + "/db", Quiet()); }
  static void Put(Backend& b, std::string_view k) {
    auto& tx = b.batch_tx();
    tx.Lock();
    tx.UnsafeCreateBucket("key");
    tx.UnsafePut("key", k, "v");
    tx.Unlock();
  }
  static std::vector<std::string> Keys(Backend& b) {
    auto& tx = b.batch_tx();
    tx.Lock();
    auto r = tx.UnsafeRange("key", "", "\xff", 0);
    tx.Unlock();
    return r.keys;
  }
  // Pulls the plug and reopens the file while the dead backend is still
  // open, as a restart finds it; the dead one is closed only afterwards.
  std::unique_ptr<Backend> PlugAndReopen(std::unique_ptr<Backend> b) {
    fs_.PullThePlug();
    auto again = Open();
    (void)b->Close();
    return again;
  }

  pkg::fileutil::FaultFileSystem fs_;
  base::testing::TempDir temp_dir_{"backend_plug"};
  std::string dir_;
  std::shared_ptr<EngineEnv> env_;
};

TEST_F(BackendPlugTest, DefragmentedFileStaysInPlace) {
  auto b = Open();
  for (int i = 0; i < 100; ++i) Put(*b, fmt::format("k{:03}", i));
  b->ForceCommit();
  ASSERT_TRUE(b->Defrag().ok());
  // Written to the new file only; lost if the rename were undone.
  Put(*b, "z");
  b->ForceCommit();
  auto again = PlugAndReopen(std::move(b));
  auto keys = Keys(*again);
  EXPECT_EQ(keys.size(), 101u);
  EXPECT_EQ(keys.back(), "z");
}

}  // namespace
}  // namespace unicorv::hoard::mvcc::backend

namespace unicorv::hoard::mvcc::backend {
namespace {

using pkg::fileutil::Fault;
using pkg::fileutil::FsOp;

// A Cistern file whose commits run out of space: with a full-disk handler
// the changes are held and saved by the first commit that finds room.
class BackendFullDiskTest : public BackendPlugTest {
 protected:
  std::unique_ptr<Backend> OpenWatched() {
    auto b = Open();
    b->SetFaultHandler([this](const base::Status& s) { faults_.push_back(s); });
    b->SetFullDiskHandler([this](const base::Status& s) { full_.push_back(s); });
    return b;
  }
  void FillDisk(FsOp op = FsOp::kWrite, int skip = 0) {
    fs_.Inject({.op = op, .path_contains = "/db", .skip = skip, .times = -1,
                .error = base::ErrnoStatus(ENOSPC, "write")});
  }

  std::vector<base::Status> faults_, full_;
};

TEST_F(BackendFullDiskTest, AHeldCommitKeepsItsChangesAndIsSavedOnceThereIsRoom) {
  auto b = OpenWatched();
  Put(*b, "saved");
  b->ForceCommit();
  ASSERT_TRUE(b->Unsaved().ok());

  FillDisk();
  Put(*b, "held-1");
  b->ForceCommit();
  base::Status unsaved = b->Unsaved();
  EXPECT_EQ(unsaved.code(), base::Code::kResourceExhausted) << unsaved.ToString();
  EXPECT_NE(unsaved.message().find("backend commit"), std::string::npos) << unsaved.ToString();
  ASSERT_EQ(full_.size(), 1u);
  EXPECT_FALSE(full_[0].ok());
  // Reads see the held changes, later ones join them, and a failing retry
  // neither tells the handler again nor loses them.
  Put(*b, "held-2");
  b->ForceCommit();
  EXPECT_EQ(Keys(*b), (std::vector<std::string>{"held-1", "held-2", "saved"}));
  EXPECT_EQ(full_.size(), 1u);
  EXPECT_EQ(b->Defrag().code(), base::Code::kResourceExhausted);
  EXPECT_TRUE(b->Fault().ok());

  fs_.ClearFaults();
  b->ForceCommit();
  EXPECT_TRUE(b->Unsaved().ok());
  ASSERT_EQ(full_.size(), 2u);
  EXPECT_TRUE(full_[1].ok());
  // What was held is in the file: it survives a power loss.
  auto again = PlugAndReopen(std::move(b));
  EXPECT_EQ(Keys(*again), (std::vector<std::string>{"held-1", "held-2", "saved"}));
  EXPECT_TRUE(faults_.empty());
}

// Power lost while changes are held: the file is at the last saved commit,
// never at a part of the held ones (the owner's log replays them).
TEST_F(BackendFullDiskTest, APowerLossWhileHeldFindsTheLastSavedCommit) {
  auto b = OpenWatched();
  Put(*b, "saved");
  b->ForceCommit();
  // The pages reach the file; the sync that would make them count fails.
  FillDisk(FsOp::kDataSync);
  for (int i = 0; i < 50; ++i) Put(*b, fmt::format("held-{:02}", i));
  b->ForceCommit();
  ASSERT_FALSE(b->Unsaved().ok());
  fs_.ClearFaults();
  auto again = PlugAndReopen(std::move(b));
  EXPECT_EQ(Keys(*again), (std::vector<std::string>{"saved"}));
}

// A commit that fails writing its meta page leaves the engine refusing
// writes: the backend fails (the owner stops) instead of ending the process,
// and reads go on over what the file holds.
TEST_F(BackendFullDiskTest, AFailedMetaPageWriteFailsTheBackendWithoutEndingTheProcess) {
  auto b = OpenWatched();
  Put(*b, "saved");
  b->ForceCommit();
  FillDisk(FsOp::kDataSync, /*skip=*/1);  // the data pages' sync passes, the meta page's fails
  Put(*b, "lost");
  b->ForceCommit();
  ASSERT_EQ(faults_.size(), 1u);
  EXPECT_NE(faults_[0].message().find("meta page"), std::string::npos) << faults_[0].ToString();
  EXPECT_EQ(b->Fault().message(), faults_[0].message());
  // Whether the meta page counts is unknown until a restart reads it.
  auto keys = Keys(*b);
  EXPECT_NE(std::find(keys.begin(), keys.end(), "saved"), keys.end());
  Put(*b, "dropped");  // taken and dropped: nothing more is saved
  b->ForceCommit();
  EXPECT_EQ(b->Close().message(), faults_[0].message());
}

// A defragmentation whose copy fails keeps the old file in use and leaves no
// temporary file behind; the backend goes on taking writes.
TEST_F(BackendPlugTest, AFailedDefragCopyKeepsTheOldFile) {
  auto b = Open();
  for (int i = 0; i < 100; ++i) Put(*b, fmt::format("k{:03}", i));
  b->ForceCommit();
  // The temporary file's first write (the pages of a new file) passes; the
  // copy's commit fails.
  fs_.Inject({.op = FsOp::kWrite, .path_contains = "db.tmp", .skip = 1, .times = -1});
  base::Status s = b->Defrag();
  EXPECT_NE(s.message().find("injected I/O error"), std::string::npos) << s.ToString();
  EXPECT_FALSE(env_->Exists(dir_ + "/db.tmp"));
  fs_.ClearFaults();
  Put(*b, "z");
  b->ForceCommit();
  EXPECT_EQ(Keys(*b).size(), 101u);
  auto again = PlugAndReopen(std::move(b));
  auto keys = Keys(*again);
  EXPECT_EQ(keys.size(), 101u);
  EXPECT_EQ(keys.back(), "z");
}

}  // namespace
}  // namespace unicorv::hoard::mvcc::backend
