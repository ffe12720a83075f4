// Transactions and the database handle: ids and isolation, commit and
// rollback rules, managed transactions, the mapping and file growth, locking,
// closing, copies, the consistency check, page information and batches.
#include <sys/mman.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/mutex.h"
#include "hoard/cistern/db.h"
#include "hoard/cistern/testutil.h"

namespace unicorv::hoard::cistern {
namespace {

class TxTest : public ::testing::Test {
 protected:
  // A mapping large enough that no test remaps while it holds a reader (a
  // remap waits for every reader).
  void SetUp() override { Reopen(int64_t{1} << 28); }
  void Reopen(int64_t mmap_size) {
    db_.reset();
    Options o;
    o.InitialMmapSize = mmap_size;
    db_ = testing::MustOpen(path_, o);
    ASSERT_NE(db_, nullptr);
    db_->NoSync = true;
  }
  base::Status Put(const std::string& k, const std::string& v) {
    return db_->Update([&](Tx& tx) {
      UNICORV_ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucketIfNotExists("b"));
      return b->Put(k, v);
    });
  }
  std::optional<std::string> Get(DB& db, const std::string& k) {
    std::optional<std::string> out;
    EXPECT_TRUE(db.View([&](Tx& tx) {
      Bucket* b = tx.Bucket("b");
      if (b) {
        auto v = b->Get(k);
        if (v) out = std::string(*v);
      }
      return base::OkStatus();
    }).ok());
    return out;
  }

  testing::TempDir dir_;
  std::string path_ = dir_.File("db");
  std::unique_ptr<DB> db_;
};

TEST_F(TxTest, CommitAndRollbackRules) {
  auto r = db_->Begin(false);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->Commit(), TxNotWritableError());
  EXPECT_EQ((*r)->DB(), db_.get());  // still open
  EXPECT_TRUE((*r)->Rollback().ok());
  EXPECT_EQ((*r)->Rollback(), TxClosedError());
  EXPECT_EQ((*r)->Commit(), TxClosedError());

  auto w = db_->Begin(true);
  ASSERT_TRUE(w.ok());
  std::vector<int> order;
  (*w)->OnCommit([&] { order.push_back(1); });
  (*w)->OnCommit([&] { order.push_back(2); });
  EXPECT_TRUE((*w)->Commit().ok());
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ((*w)->Commit(), TxClosedError());

  auto rolled = db_->Begin(true);
  ASSERT_TRUE(rolled.ok());
  (*rolled)->OnCommit([&] { order.push_back(3); });
  EXPECT_TRUE((*rolled)->Rollback().ok());
  EXPECT_EQ(order.size(), 2u);
}

TEST_F(TxTest, EmptyCommitsAdvanceTheIdAndAlternateMetaPages) {
  for (int64_t want = 2; want < 6; ++want) {
    ASSERT_TRUE(db_->Update([&](Tx& tx) {
      EXPECT_EQ(tx.ID(), want);
      return base::OkStatus();
    }).ok());
    std::string bytes = testing::ReadFileBytes(path_);
    size_t ps = static_cast<size_t>(db_->PageSizeForTest());
    size_t page = static_cast<size_t>(want % 2);
    uint64_t txid;
    std::memcpy(&txid, bytes.data() + page * ps + 16 + 48, 8);
    EXPECT_EQ(txid, static_cast<uint64_t>(want));
    std::memcpy(&txid, bytes.data() + (1 - page) * ps + 16 + 48, 8);
    EXPECT_EQ(txid, static_cast<uint64_t>(want - 1));
  }
}

TEST_F(TxTest, ReadersKeepTheirSnapshot) {
  ASSERT_TRUE(Put("k", "old").ok());
  auto reader = db_->Begin(false);
  ASSERT_TRUE(reader.ok());
  // Enough changes that the writer reuses freed pages if it were allowed to.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(Put("k", "new" + std::to_string(i)).ok());
  ASSERT_TRUE(db_->Update([](Tx& tx) {
    for (int i = 0; i < 500; ++i) UNICORV_RETURN_IF_ERROR(tx.Bucket("b")->Put(std::to_string(i), std::string(200, 'x')));
    return base::OkStatus();
  }).ok());
  EXPECT_EQ((*reader)->Bucket("b")->Get("k"), "old");
  EXPECT_EQ((*reader)->Bucket("b")->Get("1"), std::nullopt);
  ASSERT_TRUE((*reader)->Rollback().ok());
  EXPECT_EQ(Get(*db_, "k"), "new19");
}

// The hints around a full read drop the mapped pages; a view taken before
// reads the same bytes after, and so does a writer's later commit.
TEST_F(TxTest, FullReadHintsKeepWhatReadsSee) {
  ASSERT_TRUE(db_->Update([](Tx& tx) {
    UNICORV_ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucketIfNotExists("b"));
    for (int i = 0; i < 2000; ++i) UNICORV_RETURN_IF_ERROR(b->Put(fmt::format("{:05}", i), std::string(100, 'a' + i % 26)));
    return base::OkStatus();
  }).ok());
  auto reader = db_->Begin(false);
  ASSERT_TRUE(reader.ok());
  std::optional<std::string_view> before = (*reader)->Bucket("b")->Get("01234");
  ASSERT_TRUE(before.has_value());
  db_->BeginFullRead();
  int seen = 0;
  Cursor c = (*reader)->Bucket("b")->Cursor();
  for (Item it = c.First(); it; it = c.Next()) ++seen;
  EXPECT_EQ(seen, 2000);
  db_->EndFullRead();
  EXPECT_EQ(*before, std::string(100, 'a' + 1234 % 26));
  ASSERT_TRUE((*reader)->Rollback().ok());
  ASSERT_TRUE(Put("01234", "new").ok());
  EXPECT_EQ(Get(*db_, "01234"), "new");
  EXPECT_EQ(Get(*db_, "01999"), std::string(100, 'a' + 1999 % 26));
}

// Handles live until the transaction ends, so a reader that looks a bucket
// up on every Get must get the same one back rather than a new one each time.
TEST_F(TxTest, RepeatedLookupsShareOneHandle) {
  ASSERT_TRUE(db_->Update([](Tx& tx) {
    UNICORV_ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucket("b"));
    UNICORV_RETURN_IF_ERROR(b->Put("k", "v"));
    return b->CreateBucket("nested").status();
  }).ok());
  for (bool writable : {false, true}) {
    SCOPED_TRACE(writable ? "write" : "read");
    auto tx = db_->Begin(writable);
    ASSERT_TRUE(tx.ok());
    Bucket* b = (*tx)->Bucket("b");
    ASSERT_NE(b, nullptr);
    Bucket* nested = b->Child("nested");
    ASSERT_NE(nested, nullptr);
    for (int i = 0; i < 100; ++i) {
      ASSERT_EQ((*tx)->Bucket("b"), b);
      ASSERT_EQ(b->Child("nested"), nested);
    }
    EXPECT_EQ(b->Get("k"), "v");
    EXPECT_EQ((*tx)->Bucket("missing"), nullptr);
    EXPECT_EQ(b->Child("k"), nullptr);  // a plain value is no bucket
    ASSERT_TRUE((*tx)->Rollback().ok());
  }
}

TEST_F(TxTest, UpdateRollsBackOnErrorAndException) {
  base::Status e = base::Aborted("nope");
  EXPECT_EQ(db_->Update([&](Tx& tx) {
    EXPECT_TRUE(tx.CreateBucket("b").ok());
    return e;
  }), e);
  EXPECT_THROW(db_->Update([](Tx& tx) -> base::Status {
    (void)tx.CreateBucket("b");
    throw std::runtime_error("boom");
  }), std::runtime_error);
  // The writer lock is free again and nothing was kept.
  ASSERT_TRUE(db_->View([](Tx& tx) {
    EXPECT_EQ(tx.Bucket("b"), nullptr);
    return base::OkStatus();
  }).ok());
  EXPECT_TRUE(Put("k", "v").ok());
}

TEST_F(TxTest, ManagedTransactionsRefuseCommitAndRollback) {
  CISTERN_EXPECT_FATAL((void)db_->Update([](Tx& tx) { return tx.Commit(); }),
                       "assertion failed: managed tx commit not allowed");
  CISTERN_EXPECT_FATAL((void)db_->View([](Tx& tx) { return tx.Rollback(); }),
                       "assertion failed: managed tx rollback not allowed");
}

TEST_F(TxTest, EndedTransactionsRefuseWork) {
  auto w = db_->Begin(true);
  ASSERT_TRUE(w.ok());
  auto b = (*w)->CreateBucket("b");
  ASSERT_TRUE(b.ok());
  ASSERT_TRUE((*w)->Rollback().ok());
  EXPECT_EQ((*b)->Put("k", "v"), TxClosedError());
  EXPECT_EQ((*w)->CreateBucket("c").status(), TxClosedError());
  EXPECT_EQ((*w)->Page(0).status(), TxClosedError());
  CISTERN_EXPECT_FATAL((void)(*b)->Get("k"), "assertion failed: tx closed");
}

TEST_F(TxTest, MmapSizeSteps) {
  struct Case {
    int64_t in, want;
  };
  constexpr int64_t GiB = int64_t{1} << 30;
  for (auto c : std::vector<Case>{{0, 32768}, {32768, 32768}, {32769, 65536}, {GiB, GiB}, {GiB + 1, 2 * GiB},
                                   {10 * GiB, 10 * GiB}}) {
    base::Status err;
    EXPECT_EQ(DB::MmapSizeForTest(c.in, 4096, &err), c.want) << c.in;
    EXPECT_TRUE(err.ok());
  }
  base::Status err;
  DB::MmapSizeForTest(0xFFFFFFFFFFFF + 1, 4096, &err);
  EXPECT_EQ(err.message(), "mmap too large");
}

TEST_F(TxTest, FileGrowsInAllocSizeSteps) {
  db_.reset();
  Options o;
  o.InitialMmapSize = int64_t{10} << 30;
  db_ = testing::MustOpen(path_, o);
  int64_t ps = db_->PageSizeForTest();
  // An empty commit takes one new page (the free list): high-water mark 5.
  ASSERT_TRUE(db_->Update([](Tx&) { return base::OkStatus(); }).ok());
  EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(path_)), 6 * ps + db_->AllocSize);
}

// The kernel's flags of this process's mappings of `path`, as smaps lists
// them ("rd sh mr ..."), one entry per mapping.
std::vector<std::string> MappingFlags(const std::string& path) {
  std::ifstream smaps("/proc/self/smaps");
  std::vector<std::string> out;
  bool ours = false;
  for (std::string line; std::getline(smaps, line);) {
    if (line.starts_with("VmFlags:")) {
      if (ours) out.push_back(line.substr(8) + " ");
      ours = false;
    } else if (line.size() > path.size() && line.ends_with(" " + path)) {
      ours = true;
    }
  }
  return out;
}

TEST_F(TxTest, MmapFlagsReachTheMapping) {
  std::ifstream overcommit("/proc/sys/vm/overcommit_memory");
  int mode = 0;
  overcommit >> mode;
  // Under strict overcommit the kernel ignores MAP_NORESERVE.
  if (mode == 2) GTEST_SKIP() << "strict overcommit";
  const std::string path = std::filesystem::canonical(path_).string();
  auto flags = MappingFlags(path);
  ASSERT_EQ(flags.size(), 1u);
  EXPECT_EQ(flags[0].find(" nr "), std::string::npos) << flags[0];

  db_.reset();
  Options o;
  o.InitialMmapSize = int64_t{1} << 20;
  o.MmapFlags = MAP_NORESERVE;
  db_ = testing::MustOpen(path_, o);
  ASSERT_NE(db_, nullptr);
  flags = MappingFlags(path);
  ASSERT_EQ(flags.size(), 1u);
  EXPECT_NE(flags[0].find(" nr "), std::string::npos) << flags[0];
  // A remap for a larger file keeps them.
  ASSERT_TRUE(Put("k", std::string(4 << 20, 'v')).ok());
  flags = MappingFlags(path);
  ASSERT_EQ(flags.size(), 1u);
  EXPECT_NE(flags[0].find(" nr "), std::string::npos) << flags[0];
}

TEST_F(TxTest, OpenRefusals) {
  // A file of fewer than two pages.
  std::string small = dir_.File("small");
  testing::WriteFileBytes(small, std::string(100, 'x'));
  auto s = DB::Open(small, 0600);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.status().message(), "file size too small");
  // ... and it is left unlocked: opening it again meets the same refusal, not a lock wait.
  EXPECT_EQ(DB::Open(small, 0600).status().message(), "file size too small");

  // An empty file a reader cannot make a database of is named as empty.
  std::string empty = dir_.File("empty");
  testing::WriteFileBytes(empty, "");
  Options ro;
  ro.ReadOnly = true;
  EXPECT_EQ(DB::Open(empty, 0600, ro).status().message(), "database file " + empty + " is empty");

  // Read-only handles refuse writers.
  db_.reset();
  auto r = DB::Open(path_, 0600, ro);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ((*r)->Begin(true).status(), ReadOnlyDatabaseError());
  EXPECT_TRUE((*r)->IsReadOnly());
}

TEST_F(TxTest, LockTimeoutAndWaiting) {
  // The retries run on the test's clock: the open gives up once it has
  // been moved past the timeout, and not before.
  base::clock::FakeClock clock;
  Options o;
  o.Timeout = std::chrono::seconds(30);
  o.Clock = &clock;
  std::atomic<bool> timed_out{false};
  std::thread waiting([&] {
    EXPECT_EQ(DB::Open(path_, 0600, o).status(), LockTimeoutError());
    timed_out = true;
  });
  clock.BlockUntilWaiters(1);
  clock.Step(std::chrono::seconds(29));
  clock.BlockUntilWaiters(1);  // retried and sleeps again: not given up
  EXPECT_FALSE(timed_out.load());
  clock.Step(std::chrono::seconds(2));
  waiting.join();
  EXPECT_TRUE(timed_out.load());
  // Without a timeout the second open waits for the first handle to close.
  std::atomic<bool> opened{false};
  std::thread second([&] {
    auto db = DB::Open(path_, 0600);
    EXPECT_TRUE(db.ok());
    opened = true;
  });
  EXPECT_FALSE(opened.load());
  ASSERT_TRUE(db_->Close().ok());
  second.join();
  EXPECT_TRUE(opened.load());
}

TEST_F(TxTest, ReadOnlyHandlesShareTheLockAndExcludeWriters) {
  ASSERT_TRUE(Put("k", "v").ok());
  Options ro;
  ro.ReadOnly = true;
  ro.Timeout = std::chrono::milliseconds(50);
  // A writer holds the lock alone.
  EXPECT_EQ(DB::Open(path_, 0600, ro).status(), LockTimeoutError());
  db_.reset();

  auto r1 = DB::Open(path_, 0600, ro);
  auto r2 = DB::Open(path_, 0600, ro);
  ASSERT_TRUE(r1.ok() && r2.ok()) << r1.status().ToString() << " " << r2.status().ToString();
  EXPECT_EQ(Get(**r2, "k"), "v");
  Options rw;
  rw.Timeout = std::chrono::milliseconds(50);
  EXPECT_EQ(DB::Open(path_, 0600, rw).status(), LockTimeoutError());
  ASSERT_TRUE((*r1)->Close().ok());
  EXPECT_EQ(DB::Open(path_, 0600, rw).status(), LockTimeoutError());
  ASSERT_TRUE((*r2)->Close().ok());
  EXPECT_TRUE(DB::Open(path_, 0600, rw).ok());
}

TEST_F(TxTest, CloseWaitsForReadersAndWriters) {
  ASSERT_TRUE(Put("k", "v").ok());
  auto reader = db_->Begin(false);
  ASSERT_TRUE(reader.ok());
  std::atomic<bool> closed{false};
  std::thread closer([&] {
    EXPECT_TRUE(db_->Close().ok());
    closed = true;
  });
  // The reader still reads its pages while Close waits for it.
  EXPECT_EQ((*reader)->Bucket("b")->Get("k"), "v");
  EXPECT_FALSE(closed.load());
  ASSERT_TRUE((*reader)->Rollback().ok());
  closer.join();
  EXPECT_TRUE(closed.load());
  EXPECT_EQ(db_->Begin(false).status(), DatabaseNotOpenError());
  EXPECT_EQ(db_->Path(), "");
  EXPECT_TRUE(db_->Close().ok());  // twice is harmless
}

TEST_F(TxTest, CloseWaitsForTheWriterToCommit) {
  auto writer = db_->Begin(true);
  ASSERT_TRUE(writer.ok());
  std::atomic<bool> closing{false}, closed{false};
  std::thread closer([&] {
    closing = true;
    EXPECT_TRUE(db_->Close().ok());
    closed = true;
  });
  while (!closing.load()) std::this_thread::yield();
  // The writer goes on with the file while Close waits: its commit lands.
  auto b = (*writer)->CreateBucket("b");
  ASSERT_TRUE(b.ok());
  for (int i = 0; i < 2000; ++i) ASSERT_TRUE((*b)->Put("k" + std::to_string(i), std::string(100, 'v')).ok());
  EXPECT_FALSE(closed.load());
  EXPECT_TRUE((*writer)->Commit().ok());
  closer.join();
  EXPECT_EQ(db_->Begin(true).status(), DatabaseNotOpenError());
  Reopen(0);
  EXPECT_EQ(Get(*db_, "k1999"), std::string(100, 'v'));
}

TEST_F(TxTest, RemapKeepsWritersViewsValid) {
  // Grows the file far past the first 32 KiB mapping inside one transaction
  // that also holds views of pages read before the remap.
  Reopen(0);
  ASSERT_TRUE(Put("first", std::string(100, 'f')).ok());
  ASSERT_TRUE(db_->Update([](Tx& tx) {
    Bucket* b = tx.Bucket("b");
    auto before = b->Get("first");
    for (int i = 0; i < 3000; ++i) UNICORV_RETURN_IF_ERROR(b->Put("k" + std::to_string(i), std::string(500, 'v')));
    EXPECT_EQ(before, std::string(100, 'f'));
    return base::OkStatus();
  }).ok());
  EXPECT_EQ(Get(*db_, "k2999"), std::string(500, 'v'));
  EXPECT_EQ(testing::CheckDB(*db_), "");
}

TEST_F(TxTest, CopyIsACompleteConsistentDatabase) {
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(Put("k" + std::to_string(i), std::string(100, 'a')).ok());
  auto reader = db_->Begin(false);
  ASSERT_TRUE(reader.ok());
  // Commits after the copying transaction began do not reach the copy.
  for (int i = 0; i < 300; ++i) ASSERT_TRUE(Put("k" + std::to_string(i), std::string(100, 'b')).ok());
  std::string copy;
  auto n = (*reader)->WriteTo([&](std::string_view b) {
    copy.append(b);
    return base::OkStatus();
  });
  ASSERT_TRUE(n.ok()) << n.status().ToString();
  EXPECT_EQ(*n, (*reader)->Size());
  EXPECT_EQ(static_cast<int64_t>(copy.size()), *n);
  int64_t id = (*reader)->ID();
  ASSERT_TRUE((*reader)->Rollback().ok());

  std::string cpath = dir_.File("copy");
  testing::WriteFileBytes(cpath, copy);
  auto cdb = testing::MustOpen(cpath);
  ASSERT_NE(cdb, nullptr);
  auto ctx = cdb->Begin(false);
  ASSERT_TRUE(ctx.ok());
  EXPECT_EQ((*ctx)->ID(), id);  // page 0 carries the copying transaction's id
  ASSERT_TRUE((*ctx)->Rollback().ok());
  EXPECT_EQ(Get(*cdb, "k7"), std::string(100, 'a'));
  EXPECT_EQ(testing::CheckDB(*cdb), "");

  base::Status stop = base::Unavailable("disk full");
  ASSERT_TRUE(db_->View([&](Tx& tx) {
    EXPECT_EQ(tx.Copy([&](std::string_view) { return stop; }).message(), "meta 0 copy: disk full");
    return base::OkStatus();
  }).ok());
}

TEST_F(TxTest, CheckFindsSharedUnreachableOverlongAndTwiceFreedPages) {
  ASSERT_TRUE(Put("k", std::string(3000, 'v')).ok());
  ASSERT_TRUE(db_->Update([](Tx& tx) {
    for (int i = 0; i < 50; ++i) UNICORV_RETURN_IF_ERROR(tx.Bucket("b")->Put(std::to_string(i), std::string(300, 'v')));
    return base::OkStatus();
  }).ok());
  EXPECT_EQ(testing::CheckDB(*db_), "");
  size_t ps = static_cast<size_t>(db_->PageSizeForTest());
  pgid_t root = 0, hwm = 0;
  ASSERT_TRUE(db_->View([&](Tx& tx) {
    root = tx.Bucket("b")->Root();
    hwm = static_cast<pgid_t>(tx.Size()) / ps;
    return base::OkStatus();
  }).ok());
  ASSERT_NE(root, 0u);
  // Open refuses such a file (damage_test.cc): the damage is written under
  // the open handle, whose shared mapping shows it.
  std::string bytes = testing::ReadFileBytes(path_);
  // The bucket's branch root names its first child page twice: the second
  // reference is reported, and a page run stretching past the high-water
  // mark is out of bounds even though its first page is not.
  char* rp = bytes.data() + root * ps;
  ASSERT_EQ(PageFlags(rp), kBranchPageFlag);
  pgid_t first = BranchPgid(Element(rp, 0));
  pgid_t second = BranchPgid(Element(rp, 1));
  Store<uint64_t>(const_cast<char*>(Element(rp, 1)) + 8, first);
  char* fp = bytes.data() + BranchPgid(Element(rp, 2)) * ps;
  SetPageOverflow(fp, static_cast<uint32_t>(hwm));
  // A free list naming one page twice.
  Meta m0 = Meta::Decode(bytes.data() + 16), m1 = Meta::Decode(bytes.data() + ps + 16);
  char* fl = bytes.data() + (m0.txid > m1.txid ? m0 : m1).freelist * ps;
  uint16_t n = PageCount(fl);
  ASSERT_GT(n, 0);
  pgid_t twice = Load<uint64_t>(fl + 16);
  Store<uint64_t>(fl + 16 + 8 * n, twice);
  SetPageCount(fl, static_cast<uint16_t>(n + 1));
  {
    std::fstream out(path_, std::ios::in | std::ios::out | std::ios::binary);  // in place: no truncation
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  // A rolled-back writer reads the free list again from its page.
  auto w = db_->Begin(true);
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE((*w)->Rollback().ok());
  std::string report = testing::CheckDB(*db_);
  EXPECT_NE(report.find(fmt::format("page {}: multiple references", first)), std::string::npos) << report;
  EXPECT_NE(report.find(fmt::format("page {}: unreachable unfreed", second)), std::string::npos) << report;
  EXPECT_NE(report.find(fmt::format("page {}: out of bounds: {}", BranchPgid(Element(rp, 2)), hwm)), std::string::npos)
      << report;
  EXPECT_NE(report.find(fmt::format("page {}: already freed", twice)), std::string::npos) << report;
}

// A page in use that the free list also names is reported, and what hangs
// below it is still walked: its children are in use, not unreachable.
TEST_F(TxTest, CheckWalksBelowAReachableFreedPage) {
  ASSERT_TRUE(db_->Update([](Tx& tx) {
    UNICORV_ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucketIfNotExists("b"));
    for (int i = 0; i < 50; ++i) UNICORV_RETURN_IF_ERROR(b->Put(std::to_string(i), std::string(300, 'v')));
    return base::OkStatus();
  }).ok());
  size_t ps = static_cast<size_t>(db_->PageSizeForTest());
  pgid_t root = 0;
  ASSERT_TRUE(db_->View([&](Tx& tx) {
    root = tx.Bucket("b")->Root();
    return base::OkStatus();
  }).ok());
  std::string bytes = testing::ReadFileBytes(path_);
  char* rp = bytes.data() + root * ps;
  ASSERT_EQ(PageFlags(rp), kBranchPageFlag);
  pgid_t child = BranchPgid(Element(rp, 0));
  Meta m0 = Meta::Decode(bytes.data() + 16), m1 = Meta::Decode(bytes.data() + ps + 16);
  char* fl = bytes.data() + (m0.txid > m1.txid ? m0 : m1).freelist * ps;
  uint16_t n = PageCount(fl);
  Store<uint64_t>(fl + 16 + 8 * n, root);
  SetPageCount(fl, static_cast<uint16_t>(n + 1));
  {
    std::fstream out(path_, std::ios::in | std::ios::out | std::ios::binary);  // in place: no truncation
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }
  auto w = db_->Begin(true);  // a rolled-back writer reads the free list again
  ASSERT_TRUE(w.ok());
  ASSERT_TRUE((*w)->Rollback().ok());
  std::string report = testing::CheckDB(*db_);
  EXPECT_NE(report.find(fmt::format("page {}: reachable freed", root)), std::string::npos) << report;
  EXPECT_EQ(report.find(fmt::format("page {}: unreachable unfreed", child)), std::string::npos) << report;
  EXPECT_EQ(report.find("invalid type"), std::string::npos) << report;
}

TEST_F(TxTest, PageInformation) {
  ASSERT_TRUE(Put("k", "v").ok());
  ASSERT_TRUE(Put("k", "w").ok());  // frees the first copy's pages
  ASSERT_TRUE(db_->View([](Tx& tx) {
    auto meta = tx.Page(0);
    EXPECT_EQ((*meta)->Type, "meta");
    pgid_t hwm = static_cast<pgid_t>(tx.Size() / tx.DB()->PageSizeForTest());
    EXPECT_FALSE(*tx.Page(hwm));
    std::map<std::string, int> kinds;
    for (pgid_t id = 0; id < hwm; ++id) kinds[(*tx.Page(id))->Type]++;
    EXPECT_EQ(kinds["meta"], 2);
    EXPECT_EQ(kinds["freelist"], 1);
    EXPECT_GE(kinds["free"], 2);
    EXPECT_GE(kinds["leaf"], 1);
    return base::OkStatus();
  }).ok());
}

TEST_F(TxTest, StatsCountTransactionsAndTheFreeList) {
  const Stats before = db_->Stats();
  ASSERT_TRUE(Put("k", "v").ok());
  ASSERT_TRUE(Put("k", "w").ok());  // the first copy's pages go pending
  auto r1 = db_->Begin(false);
  auto r2 = db_->Begin(false);
  ASSERT_TRUE(r1.ok() && r2.ok());
  (void)(*r1)->Cursor();
  const Stats open = db_->Stats();
  EXPECT_EQ(open.TxN - before.TxN, 2);
  EXPECT_EQ(open.OpenTxN, 2);
  ASSERT_TRUE((*r1)->Rollback().ok());
  const Stats one = db_->Stats();
  EXPECT_EQ(one.OpenTxN, 1);
  // A reader's counters join the totals when it ends.
  EXPECT_EQ(one.TxStats.CursorCount - open.TxStats.CursorCount, 1);
  ASSERT_TRUE((*r2)->Rollback().ok());
  const Stats s = db_->Stats();
  EXPECT_EQ(s.OpenTxN, 0);
  EXPECT_GT(s.FreePageN + s.PendingPageN, 0);
  EXPECT_EQ(s.FreeAlloc, (s.FreePageN + s.PendingPageN) * db_->PageSizeForTest());
  EXPECT_GT(s.FreelistInuse, 0);
  // Each commit allocated a root and a free-list page and wrote them and a meta page.
  EXPECT_GE(s.TxStats.PageCount - before.TxStats.PageCount, 4);
  EXPECT_GE(s.TxStats.Write - before.TxStats.Write, 4);
  const Stats d = s.Sub(&before);
  EXPECT_EQ(d.TxN, 2);
  EXPECT_EQ(d.TxStats.PageCount, s.TxStats.PageCount - before.TxStats.PageCount);
  EXPECT_EQ(d.FreePageN, s.FreePageN);
  EXPECT_EQ(s.Sub(nullptr).TxN, s.TxN);
}

TEST_F(TxTest, BatchSharesOneCommitAndRetriesFailuresAlone) {
  db_->MaxBatchSize = 3;
  db_->MaxBatchDelay = std::chrono::hours(1);  // only the size limit triggers
  ASSERT_TRUE(db_->Update([](Tx& tx) { return tx.CreateBucket("b").status(); }).ok());
  std::atomic<int> runs_of_second{0};
  base::Status refused = base::InvalidArgument("second refuses");
  std::vector<std::string> order;
  base::Mutex order_mu;
  auto fn = [&](int i) {
    return [&, i](Tx& tx) -> base::Status {
      {
        base::MutexLock l(order_mu);
        order.push_back(std::to_string(i) + "@" + std::to_string(tx.ID()));
      }
      if (i == 1) {
        runs_of_second++;
        return refused;
      }
      return tx.Bucket("b")->Put("k" + std::to_string(i), "v");
    };
  };
  base::Status results[3];
  std::vector<std::thread> threads;
  // Calls join in a fixed order, each after the previous one is queued.
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] { results[i] = db_->Batch(fn(i)); });
    while (db_->BatchCallsForTest() < i + 1) std::this_thread::yield();
  }
  for (auto& t : threads) t.join();
  EXPECT_TRUE(results[0].ok());
  EXPECT_EQ(results[1], refused);
  EXPECT_TRUE(results[2].ok());
  EXPECT_EQ(runs_of_second.load(), 2);  // in the batch, then alone
  EXPECT_EQ(Get(*db_, "k0"), "v");
  EXPECT_EQ(Get(*db_, "k2"), "v");
  // First run: 0 then 1 in one transaction. Then 0 and 2 run together in a
  // second transaction, and 1 alone before or after it.
  std::vector<std::string> calls;
  for (const auto& o : order) calls.push_back(o.substr(0, 1));
  std::vector<std::string> a = {"0", "1", "0", "2", "1"}, b = {"0", "1", "1", "0", "2"};
  EXPECT_TRUE(calls == a || calls == b) << ::testing::PrintToString(order);
  if (calls == a) {
    EXPECT_EQ(order[2].substr(2), order[3].substr(2));
  }
  if (calls == b) {
    EXPECT_EQ(order[3].substr(2), order[4].substr(2));
  }
}

TEST_F(TxTest, BatchDelaysASingleCallAndRethrowsPanics) {
  db_->MaxBatchDelay = std::chrono::milliseconds(1);
  // A lone call runs its batch on its own thread once the delay has passed:
  // no thread is left behind that could outlive the handle.
  std::thread::id ran_on;
  EXPECT_TRUE(db_->Batch([&](Tx& tx) {
    ran_on = std::this_thread::get_id();
    return tx.CreateBucket("b").status();
  }).ok());
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_THROW(db_->Batch([](Tx&) -> base::Status { throw std::logic_error("boom"); }), std::logic_error);
  EXPECT_TRUE(Put("k", "v").ok());
}

}  // namespace
}  // namespace unicorv::hoard::cistern
