// The free-page list, node splitting and merging, buckets and cursors.
#include <map>
#include <random>

#include <gtest/gtest.h>

#include "hoard/cistern/db.h"
#include "hoard/cistern/freelist.h"
#include "hoard/cistern/pagemap.h"
#include "hoard/cistern/testutil.h"

namespace unicorv::hoard::cistern {
namespace {

// A page header on the stack, for Freelist::free.
struct FakePage {
  char bytes[16] = {};
  // An overflow of n makes a run of n + 1 pages, so FakePage(10, 2) stands for pages 10, 11 and
  // 12.
  FakePage(pgid_t id, uint32_t overflow) {
    SetPageId(bytes, id);
    SetPageOverflow(bytes, overflow);
  }
};

// allocate takes the lowest run of n consecutive ids, removes it from the list and returns its
// first id. In {3, 5, 7, 8} a run of two skips 3 and 5, which have gaps after them, and starts at
// 7. When no run is long enough the result is 0 and the list stays as it was; 0 can serve as that
// answer because page 0 is never freed.
TEST(FreelistTest, AllocateFirstFit) {
  struct Case {
    pgids ids;
    int n;
    pgid_t want;
    pgids left;
  };
  std::vector<Case> cases = {
      {{3, 4, 5, 7, 8}, 2, 3, {5, 7, 8}},
      {{3, 4, 5, 7, 8}, 3, 3, {7, 8}},
      {{3, 5, 7, 8}, 2, 7, {3, 5}},
      {{3, 5, 7, 8}, 3, 0, {3, 5, 7, 8}},
      {{}, 1, 0, {}},
  };
  for (const auto& c : cases) {
    Freelist fl;
    fl.SetIdsForTest(c.ids);
    EXPECT_EQ(fl.allocate(c.n), c.want);
    EXPECT_EQ(fl.ids(), c.left);
    // A page handed out must also leave the lookup behind freed(), or freeing it later would be
    // taken for a double free. The cases that want 0 allocated nothing, so there is no page to
    // look up.
    if (c.want != 0) {
      EXPECT_FALSE(fl.freed(c.want));
    }
  }
}

// Freed pages wait under the id of the transaction that freed them. release(t) moves those of ids
// up to t to the free list, while rollback(t) forgets those of t alone.
TEST(FreelistTest, PendingReleaseAndRollback) {
  Freelist fl;
  fl.free(9, FakePage(10, 2).bytes);
  EXPECT_EQ(fl.pending().at(9), (pgids{10, 11, 12}));
  fl.free(5, FakePage(20, 0).bytes);
  fl.free(6, FakePage(21, 0).bytes);
  fl.free(8, FakePage(30, 0).bytes);
  // Pending pages count too: three from transaction 9 and one each from 5, 6 and 8.
  EXPECT_EQ(fl.count(), 6);
  // Transactions 5 and 6 are released, giving 20 and 21. Pages 10 to 12 and 30 belong to 9 and 8,
  // so four stay pending.
  fl.release(6);
  EXPECT_EQ(fl.ids(), (pgids{20, 21}));
  EXPECT_EQ(fl.pending_count(), 4);
  // After this, 10 to 12 are neither free nor pending, as if they had never been freed. Page 30 of
  // transaction 8 is untouched, and freed() still reports it because it covers pending pages as
  // well as free ones.
  fl.rollback(9);
  EXPECT_FALSE(fl.freed(11));
  EXPECT_TRUE(fl.freed(30));
  EXPECT_EQ(fl.all(), (pgids{20, 21, 30}));
}

// A rolled-back writer reloads the list from the page the last commit
// saved: what it allocated is free again, and what is still pending in
// memory stays pending, not free, even though the page lists it.
TEST(FreelistTest, ReloadKeepsPendingIdsOutOfTheFreeList) {
  Freelist fl;
  fl.SetIdsForTest({3, 4});
  fl.free(5, FakePage(10, 0).bytes);
  fl.free(6, FakePage(11, 1).bytes);
  std::vector<char> page(static_cast<size_t>(fl.size()) + 8, 0);
  // The page stores free and pending ids in one list without telling them apart, so reload has to
  // work out the difference from the pending map in memory.
  fl.write(page.data());  // 3, 4, 10, 11, 12

  fl.release(5);                 // 10 is free now
  ASSERT_EQ(fl.allocate(2), 3);  // the writer takes 3 and 4
  fl.reload(page.data());

  // The page gives five ids; 11 and 12 are still pending for transaction 6 and are taken out,
  // which leaves three. 10 stays because its transaction was released before the reload.
  EXPECT_EQ(fl.ids(), (pgids{3, 4, 10}));
  EXPECT_EQ(fl.pending(), (std::map<txid_t, pgids>{{6, {11, 12}}}));
  EXPECT_EQ(fl.all(), (pgids{3, 4, 10, 11, 12}));
  for (pgid_t id : {3, 4, 10, 11, 12}) EXPECT_TRUE(fl.freed(id)) << id;
  // Only the free ones are handed out: a pending page may still be read.
  EXPECT_EQ(fl.allocate(2), 3);
  // Only 10 is left. If pending ids were counted, 10 and 11 would form a run of two and this call
  // would hand out a page that is still pending.
  EXPECT_EQ(fl.allocate(2), 0);
  EXPECT_EQ(fl.allocate(1), 10);
  EXPECT_EQ(fl.allocate(1), 0);
}

// The first free covers the whole run 10 to 12, so freeing 11 is caught although it was never the
// head of a run. Each fatal call runs in a child process, which leaves the list in the parent
// unchanged.
TEST(FreelistDeathTest, DoubleFreeAndMetaPagesStop) {
  Freelist fl;
  fl.free(9, FakePage(10, 2).bytes);
  CISTERN_EXPECT_FATAL(fl.free(12, FakePage(11, 0).bytes), "page 11 already freed");
  CISTERN_EXPECT_FATAL(fl.free(12, FakePage(1, 0).bytes), "cannot free page 0 or 1: 1");
}

// Applies the same random operations to PageMap and to a std::map that serves as the reference.
// The fixed seed repeats the same sequence on every run, so a failing step can be reproduced.
TEST(PageMapTest, MatchesStdMapUnderRandomSetsAndErases) {
  std::mt19937_64 rng(1234);
  PageMap<int> m;
  std::map<pgid_t, int*> want;
  std::vector<int> values(64);
  for (int i = 0; i < 200000; ++i) {
    // A small id range forces collisions, long probe runs and wrap-around.
    pgid_t id = rng() % 300;
    // About a third of the steps erase, often an id that is not present, so erasing a missing key
    // is covered too.
    if (rng() % 3 == 0) {
      m.erase(id);
      want.erase(id);
    } else {
      // The stored pointers are never null, so a null result from find can only mean that the id
      // is absent.
      int* v = &values[rng() % values.size()];
      m.set(id, v);
      want[id] = v;
    }
    // A full comparison every 1000 steps makes 200 passes over the 300 ids; one after every step
    // would cost 60 million lookups.
    if (i % 1000 == 0) {
      ASSERT_EQ(m.size(), want.size());
      for (pgid_t k = 0; k < 300; ++k) {
        auto it = want.find(k);
        ASSERT_EQ(m.find(k), it == want.end() ? nullptr : it->second) << "id " << k << " step " << i;
      }
    }
  }
}

// Every test runs in strict mode, where Tx::Commit checks the whole file before writing the meta
// page and stops the process on a problem. A test therefore also proves that each of its commits
// left a consistent tree. NoSync skips the data syncs, which these tests do not depend on.
class TreeTest : public ::testing::Test {
 protected:
  // Can be called again inside a test to start over. The handle is closed before its file is
  // removed; on the first call there is neither a handle nor a file, and both steps do nothing.
  void SetUp() override {
    db_.reset();
    std::filesystem::remove(dir_.File("db"));
    db_ = testing::MustOpen(dir_.File("db"));
    ASSERT_NE(db_, nullptr);
    db_->StrictMode = true;
    db_->NoSync = true;
    ps_ = db_->PageSizeForTest();
  }
  // Leaf entry counts of the pages of bucket "b", in page order.
  std::vector<int64_t> LeafCounts() {
    std::vector<int64_t> counts;
    EXPECT_TRUE(db_->View([&](Tx& tx) {
      pgid_t root = tx.Bucket("b")->Root();
      // Pages 0 and 1 are the meta pages, so the scan starts at 2.
      for (pgid_t id = 2; id < static_cast<pgid_t>(tx.Size() / ps_); ++id) {
        auto info = tx.Page(id);
        if (!info.ok() || !*info) continue;
        // The top-level bucket has a leaf as well, but it holds the single entry "b", and the
        // Count > 1 condition leaves it out. Pages no longer in use report the type "free" and
        // drop out by type.
        if ((*info)->Type == "leaf" && id != root && (*info)->Count > 1) counts.push_back((*info)->Count);
      }
      return base::OkStatus();
    }).ok());
    return counts;
  }

  // Declared before db_ and so destroyed after it: the database closes before its directory goes
  // away.
  testing::TempDir dir_;
  std::unique_ptr<DB> db_;
  int ps_ = 0;
};

TEST_F(TreeTest, SplitFollowsFillPercent) {
  if (ps_ != 4096) GTEST_SKIP() << "figures assume 4096-byte pages";
  // 20 entries of 16 + 3 + 300 = 319 bytes each.
  struct Case {
    double fill;
    std::vector<int64_t> want;
  };
  // A piece is filled up to page size × fill, counting the 16-byte header. At 0.5 the limit is
  // 2048: six entries take 1930 bytes and a seventh would make 2249. Cutting stops once the rest
  // fits a page, so the last 8 entries (2568 bytes) stay together. At 0.05 a piece still gets two
  // entries, until the remaining 12 fit in 3844 bytes. 1.5 acts as a full page: 12 entries fit,
  // while 13 would need 4163 bytes.
  for (const auto& c : std::vector<Case>{{0.5, {6, 6, 8}}, {0.9, {11, 9}}, {0.05, {2, 2, 2, 2, 12}}, {1.5, {12, 8}}}) {
    SCOPED_TRACE(c.fill);
    SetUp();  // a fresh file: pages are allocated in piece order
    ASSERT_TRUE(db_->Update([&](Tx& tx) {
      UNICORV_ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucket("b"));
      b->FillPercent = c.fill;
      for (int i = 0; i < 20; ++i) {
        // The letter keeps keys three bytes long and in ascending order, which the size and order
        // of the pieces depend on.
        UNICORV_RETURN_IF_ERROR(b->Put("k" + std::string(1, static_cast<char>('a' + i)) + "x", std::string(300, 'v')));
      }
      return base::OkStatus();
    }).ok());
    EXPECT_EQ(LeafCounts(), c.want);
  }
}

TEST_F(TreeTest, SmallNodesAreNeverCutAndExactMultiplesGetAnExtraPage) {
  if (ps_ != 4096) GTEST_SKIP() << "figures assume 4096-byte pages";
  // 4 entries of 16 + 1 + 2027 bytes: a node of exactly 8192 bytes.
  ASSERT_TRUE(db_->Update([](Tx& tx) {
    UNICORV_ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucket("b"));
    for (char k : std::string("abcd")) UNICORV_RETURN_IF_ERROR(b->Put(std::string(1, k), std::string(2027, k)));
    return base::OkStatus();
  }).ok());
  ASSERT_TRUE(db_->View([](Tx& tx) {
    auto info = tx.Page(tx.Bucket("b")->Root());
    EXPECT_TRUE(info.ok() && *info);
    EXPECT_EQ((*info)->Type, "leaf");
    EXPECT_EQ((*info)->Count, 4);
    // The node fills two pages exactly, yet the run has three: 8192 / 4096 + 1, with no exception
    // for exact multiples. All four entries share this one leaf, although it has outgrown a page.
    EXPECT_EQ((*info)->OverflowCount, 2);
    return base::OkStatus();
  }).ok());
}

TEST_F(TreeTest, DeletesMergeLeavesCollapseTheRootAndFreePages) {
  ASSERT_TRUE(db_->Update([](Tx& tx) {
    UNICORV_ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucket("b"));
    // Starting at 10000 keeps the keys equally long, so their byte order is also their numeric
    // order.
    for (int i = 0; i < 2000; ++i) UNICORV_RETURN_IF_ERROR(b->Put("key" + std::to_string(10000 + i), "value"));
    return base::OkStatus();
  }).ok());
  BucketStats before;
  ASSERT_TRUE(db_->View([&](Tx& tx) {
    before = tx.Bucket("b")->Stats();
    return base::OkStatus();
  }).ok());
  // Guards the test itself: if the tree did not begin with a branch level and several leaves, the
  // collapse checked below would prove nothing.
  EXPECT_GE(before.Depth, 2);
  EXPECT_GT(before.LeafPageN, 5);
  // Leave two large entries: the tree shrinks to a single leaf.
  ASSERT_TRUE(db_->Update([](Tx& tx) {
    Bucket* b = tx.Bucket("b");
    for (int i = 0; i < 2000; ++i) UNICORV_RETURN_IF_ERROR(b->Delete("key" + std::to_string(10000 + i)));
    // The sizes matter. With 4096-byte pages the two entries need 16 + 2 × (16 + 1 + 1500) = 3050
    // bytes, which fits one leaf but is well above the quarter page up to which a bucket is stored
    // inline without a page of its own.
    UNICORV_RETURN_IF_ERROR(b->Put("x", std::string(1500, 'x')));
    return b->Put("y", std::string(1500, 'y'));
  }).ok());
  ASSERT_TRUE(db_->View([&](Tx& tx) {
    BucketStats s = tx.Bucket("b")->Stats();
    EXPECT_EQ(s.Depth, 1);
    EXPECT_EQ(s.LeafPageN, 1);
    EXPECT_EQ(s.KeyN, 2);
    return base::OkStatus();
  }).ok());
  Stats st = db_->Stats();
  // Pages freed by the last writer may still be pending, so only the sum of free and pending can
  // be compared with the old leaf count.
  EXPECT_GE(st.FreePageN + st.PendingPageN, before.LeafPageN);
}

TEST_F(TreeTest, BucketErrors) {
  ASSERT_TRUE(db_->Update([](Tx& tx) {
    UNICORV_ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucket("b"));
    UNICORV_RETURN_IF_ERROR(b->Put("plain", "v"));
    UNICORV_ASSIGN_OR_RETURN(Bucket * sub, b->CreateBucket("sub"));
    (void)sub;
    struct Case {
      const char* name;
      base::Status got, want;
    };
    // The calls run here, in list order, and they act on the live bucket: "largest key" really
    // stores its entry. 32768 bytes is the last accepted key length. Deleting "su" would land on
    // "sub", the next key in order, so Delete has to compare the key before it objects to a
    // bucket; a missing key counts as success.
    std::vector<Case> cases = {
        {"create existing", b->CreateBucket("sub").status(), BucketExistsError()},
        {"create over value", b->CreateBucket("plain").status(), IncompatibleValueError()},
        {"create empty name", b->CreateBucket("").status(), BucketNameRequiredError()},
        {"delete missing bucket", b->DeleteBucket("nope"), BucketNotFoundError()},
        {"delete value as bucket", b->DeleteBucket("plain"), IncompatibleValueError()},
        {"put over bucket", b->Put("sub", "v"), IncompatibleValueError()},
        {"delete bucket as key", b->Delete("sub"), IncompatibleValueError()},
        {"empty key", b->Put("", "v"), KeyRequiredError()},
        {"largest key", b->Put(std::string(32768, 'k'), "v"), base::OkStatus()},
        {"key too large", b->Put(std::string(32769, 'k'), "v"), KeyTooLargeError()},
        {"delete missing key before a bucket", b->Delete("su"), base::OkStatus()},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
    auto again = b->CreateBucketIfNotExists("sub");
    EXPECT_TRUE(again.ok());
    // Asking again yields the same handle, not a second one for the same bucket.
    EXPECT_EQ(*again, b->Child("sub"));
    // Values and nested buckets share one key space, but Get does not show a bucket and Child does
    // not show a value.
    EXPECT_FALSE(b->Get("sub").has_value());
    EXPECT_EQ(b->Child("plain"), nullptr);
    return base::OkStatus();
  }).ok());
  // Read transactions refuse every change.
  ASSERT_TRUE(db_->View([](Tx& tx) {
    Bucket* b = tx.Bucket("b");
    EXPECT_EQ(b->Put("k", "v"), TxNotWritableError());
    EXPECT_EQ(b->Delete("plain"), TxNotWritableError());
    EXPECT_EQ(b->NextSequence().status(), TxNotWritableError());
    EXPECT_EQ(tx.CreateBucket("c").status(), TxNotWritableError());
    // The cursor was never positioned, so this also shows that the writable check comes before any
    // look at the position.
    EXPECT_EQ(b->Cursor().Delete(), TxNotWritableError());
    return base::OkStatus();
  }).ok());
}

TEST_F(TreeTest, InlineBucketsMoveToPagesAndBack) {
  // Reads the root through its own View, so it sees what the last Update committed. Root 0 means
  // the bucket is inline: its entries sit in its parent's value and it has no page of its own.
  auto root = [&] {
    pgid_t r = 0;
    EXPECT_TRUE(db_->View([&](Tx& tx) {
      r = tx.Bucket("b")->Root();
      return base::OkStatus();
    }).ok());
    return r;
  };
  int quarter = ps_ / 4;
  // 16 + (16 + 1 + v) is exactly a quarter page: still inline.
  int v = quarter - 16 - 16 - 1;
  ASSERT_TRUE(db_->Update([&](Tx& tx) {
    UNICORV_ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucket("b"));
    return b->Put("k", std::string(static_cast<size_t>(v), 'v'));
  }).ok());
  EXPECT_EQ(root(), 0u);
  // With 4096-byte pages v is 991 and the bucket took 16 + 16 + 1 + 991 = 1024 bytes. One byte
  // more makes 1025, past the limit, and the commit gives it a page.
  ASSERT_TRUE(db_->Update([&](Tx& tx) { return tx.Bucket("b")->Put("k", std::string(static_cast<size_t>(v + 1), 'v')); }).ok());
  EXPECT_NE(root(), 0u);
  ASSERT_TRUE(db_->Update([&](Tx& tx) { return tx.Bucket("b")->Put("k", "small"); }).ok());
  EXPECT_EQ(root(), 0u);
  // A bucket holding a bucket is never inline.
  ASSERT_TRUE(db_->Update([&](Tx& tx) { return tx.Bucket("b")->CreateBucket("c").status(); }).ok());
  EXPECT_NE(root(), 0u);
}

TEST_F(TreeTest, ChangesInNestedBucketsAreSavedThroughTheirParents) {
  ASSERT_TRUE(db_->Update([](Tx& tx) {
    UNICORV_ASSIGN_OR_RETURN(Bucket * a, tx.CreateBucket("a"));
    UNICORV_ASSIGN_OR_RETURN(Bucket * b, a->CreateBucket("b"));
    UNICORV_ASSIGN_OR_RETURN(Bucket * c, b->CreateBucket("c"));
    return c->Put("k", "1");
  }).ok());
  // Only the innermost bucket changes here, but its contents or root are recorded in b's leaf, and
  // b's root in a's leaf. The new value can be found after the commit only if both parents are
  // rewritten too.
  ASSERT_TRUE(db_->Update([](Tx& tx) { return tx.Bucket("a")->Child("b")->Child("c")->Put("k", "2"); }).ok());
  ASSERT_TRUE(db_->View([](Tx& tx) {
    EXPECT_EQ(tx.Bucket("a")->Child("b")->Child("c")->Get("k"), "2");
    return base::OkStatus();
  }).ok());
}

TEST_F(TreeTest, DeleteBucketReleasesEveryNestedPage) {
  ASSERT_TRUE(db_->Update([](Tx& tx) {
    UNICORV_ASSIGN_OR_RETURN(Bucket * a, tx.CreateBucket("a"));
    for (int n = 0; n < 3; ++n) {
      UNICORV_ASSIGN_OR_RETURN(Bucket * s, a->CreateBucket("s" + std::to_string(n)));
      // 300 entries of over 100 bytes exceed 30000 bytes, so with 4096-byte pages each nested
      // bucket spreads over many pages.
      for (int i = 0; i < 300; ++i) UNICORV_RETURN_IF_ERROR(s->Put(std::to_string(i), std::string(100, 'x')));
    }
    return base::OkStatus();
  }).ok());
  ASSERT_TRUE(db_->Update([](Tx& tx) { return tx.DeleteBucket("a"); }).ok());
  // Strict mode checked every commit; all pages but meta, free list and the
  // top-level leaf are free or pending now.
  ASSERT_TRUE(db_->View([&](Tx& tx) {
    int used = 0;
    for (pgid_t id = 0; id < static_cast<pgid_t>(tx.Size() / ps_); ++id) {
      auto info = tx.Page(id);
      if (info.ok() && *info && (*info)->Type != "free") ++used;
    }
    // The four are two meta pages, the free list and the top-level leaf. Page must report pending
    // pages as "free" for this to hold, since the deleted pages were freed by the latest commit.
    EXPECT_EQ(used, 4);
    EXPECT_EQ(tx.Bucket("a"), nullptr);
    return base::OkStatus();
  }).ok());
}

TEST_F(TreeTest, SequenceAndForEach) {
  ASSERT_TRUE(db_->Update([](Tx& tx) {
    UNICORV_ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucket("b"));
    EXPECT_EQ(*b->NextSequence(), 1u);
    EXPECT_EQ(*b->NextSequence(), 2u);
    return base::OkStatus();
  }).ok());
  ASSERT_TRUE(db_->Update([](Tx& tx) {
    Bucket* b = tx.Bucket("b");
    // The bucket had no entries when it was first committed, so the counter has to be saved with
    // the bucket even when no key changes.
    EXPECT_EQ(*b->NextSequence(), 3u);
    UNICORV_RETURN_IF_ERROR(b->Put("a", "1"));
    UNICORV_RETURN_IF_ERROR(b->CreateBucket("n"));
    return b->Put("z", "");
  }).ok());
  ASSERT_TRUE(db_->View([](Tx& tx) {
    std::vector<std::string> seen;
    base::Status stop = base::Aborted("stop");
    // The callback's error ends the walk and comes back unchanged, so "z" is never visited. A
    // nested bucket arrives with no value and is recorded as "n/", which sets it apart from an
    // empty value.
    base::Status s = tx.Bucket("b")->ForEach([&](std::string_view k, std::optional<std::string_view> v) {
      seen.push_back(std::string(k) + (v ? "=" + std::string(*v) : "/"));
      return k == "n" ? stop : base::OkStatus();
    });
    EXPECT_EQ(s, stop);
    EXPECT_EQ(seen, (std::vector<std::string>{"a=1", "n/"}));
    return base::OkStatus();
  }).ok());
}

TEST_F(TreeTest, CursorMoves) {
  ASSERT_TRUE(db_->Update([](Tx& tx) {
    UNICORV_ASSIGN_OR_RETURN(Bucket * e, tx.CreateBucket("empty"));
    Cursor c = e->Cursor();
    EXPECT_FALSE(c.First());
    EXPECT_FALSE(c.Last());
    EXPECT_FALSE(c.Seek("a"));
    UNICORV_ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucket("b"));
    for (int i = 0; i < 1000; ++i) UNICORV_RETURN_IF_ERROR(b->Put("k" + std::to_string(1000 + i), std::string(50, 'v')));
    return b->CreateBucket("k1500x").status();
  }).ok());
  ASSERT_TRUE(db_->Update([](Tx& tx) {
    Bucket* b = tx.Bucket("b");
    Cursor c = b->Cursor();
    // The bucket "k1500x" sorts between k1500 and k1501. Seek stops at the first key not below its
    // argument, so k1500y, which does not exist, leads to k1501.
    EXPECT_EQ(*c.Seek("k1500").key, "k1500");
    Item nested = c.Next();
    EXPECT_EQ(*nested.key, "k1500x");
    EXPECT_FALSE(nested.value);  // a nested bucket has no value
    EXPECT_EQ(c.Delete(), IncompatibleValueError());
    EXPECT_EQ(*c.Seek("k1500y").key, "k1501");
    EXPECT_FALSE(c.Seek("zzz"));
    // Empty a run of leaves in the middle: walks pass over them both ways.
    for (int i = 200; i < 800; ++i) UNICORV_RETURN_IF_ERROR(b->Delete("k" + std::to_string(1000 + i)));
    EXPECT_EQ(*c.Seek("k1199").key, "k1199");
    EXPECT_EQ(*c.Next().key, "k1500x");
    EXPECT_EQ(*c.Next().key, "k1800");
    EXPECT_EQ(*c.Prev().key, "k1500x");
    EXPECT_EQ(*c.Prev().key, "k1199");
    // At the end the cursor stays on the last entry; at the start it falls off.
    EXPECT_EQ(*c.Last().key, "k1999");
    EXPECT_FALSE(c.Next());
    // The failed Next left the cursor on k1999, so one step back gives k1998.
    EXPECT_EQ(*c.Prev().key, "k1998");
    EXPECT_EQ(*c.First().key, "k1000");
    EXPECT_FALSE(c.Prev());
    // Once Prev has run off the front, Next does not return to k1000; the cursor needs First, Last
    // or Seek to get a position again.
    EXPECT_FALSE(c.Next());
    return base::OkStatus();
  }).ok());
}

// Leaves emptied at either end of a bucket before the commit: the walks that
// start there (First, Last, a Seek into them) step over to the live entries.
TEST_F(TreeTest, CursorEndsSkipEmptiedLeaves) {
  ASSERT_TRUE(db_->Update([](Tx& tx) {
    UNICORV_ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucket("b"));
    for (int i = 0; i < 1000; ++i) UNICORV_RETURN_IF_ERROR(b->Put("k" + std::to_string(1000 + i), std::string(50, 'v')));
    return base::OkStatus();
  }).ok());
  // Run on two shapes of the same data, before and after the commit, and must give the same
  // answers for both. The live keys are k1300 to k1699.
  auto check = [](Bucket* b) {
    Cursor c = b->Cursor();
    Item first = c.First();
    EXPECT_TRUE(first && *first.key == "k1300");
    EXPECT_FALSE(c.Prev());
    Item last = c.Last();
    EXPECT_TRUE(last && *last.key == "k1699");
    EXPECT_FALSE(c.Next());
    // k1000 belongs in an emptied leaf, so Seek must move on to the next leaf that has an entry.
    Item into_first = c.Seek("k1000");
    EXPECT_TRUE(into_first && *into_first.key == "k1300");
    EXPECT_FALSE(c.Seek("k1800"));
  };
  ASSERT_TRUE(db_->Update([&](Tx& tx) {
    Bucket* b = tx.Bucket("b");
    // An entry takes 16 + 5 + 50 = 71 bytes, so a 4096-byte page holds at most 57 of them and 300
    // deletions empty several whole leaves at each end.
    for (int i = 0; i < 300; ++i) UNICORV_RETURN_IF_ERROR(b->Delete("k" + std::to_string(1000 + i)));
    for (int i = 700; i < 1000; ++i) UNICORV_RETURN_IF_ERROR(b->Delete("k" + std::to_string(1000 + i)));
    check(b);  // the emptied leaves are still in the tree
    return base::OkStatus();
  }).ok());
  ASSERT_TRUE(db_->View([&](Tx& tx) {
    check(tx.Bucket("b"));  // and after the commit merged them away
    return base::OkStatus();
  }).ok());
}

}  // namespace
}  // namespace unicorv::hoard::cistern
