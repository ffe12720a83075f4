// Byte-level format: the four pages of a new file, the meta record and its
// checksum, the choice of the current meta page, leaf and branch layouts, the
// free-list forms and the stored form of a new inline bucket.
#include <unistd.h>

#include <numeric>

#include <gtest/gtest.h>

#include "hoard/cistern/db.h"
#include "hoard/cistern/freelist.h"
#include "hoard/cistern/node.h"
#include "hoard/cistern/page.h"
#include "hoard/cistern/testutil.h"

namespace unicorv::hoard::cistern {
namespace {

// An independent FNV-1a, so that a fault in the engine's copy cannot hide.
uint64_t RefFnv(const std::string& s) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

void PutLE(std::string& b, size_t off, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b[off + static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xff);
}

uint64_t GetLE(const std::string& b, size_t off, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[off + static_cast<size_t>(i)]);
  return v;
}

// A meta page built field by field from the format description.
std::string MetaPage(size_t ps, uint64_t id, uint64_t txid, uint64_t root, uint64_t freelist, uint64_t pgid) {
  std::string p(ps, '\0');
  PutLE(p, 0, id, 8);
  PutLE(p, 8, 0x04, 2);
  PutLE(p, 16, 0xED0CDAED, 4);
  PutLE(p, 20, 2, 4);
  PutLE(p, 24, ps, 4);
  PutLE(p, 32, root, 8);
  PutLE(p, 48, freelist, 8);
  PutLE(p, 56, pgid, 8);
  PutLE(p, 64, txid, 8);
  PutLE(p, 72, RefFnv(p.substr(16, 56)), 8);
  return p;
}

TEST(FormatTest, Fnv1a64KnownValues) {
  EXPECT_EQ(Fnv1a64("", 0), 0xcbf29ce484222325ull);
  EXPECT_EQ(Fnv1a64("a", 1), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(Fnv1a64("foobar", 6), 0x85944171f73967e8ull);
}

TEST(FormatTest, NewFileIsFourPagesByteForByte) {
  testing::TempDir dir;
  std::string path = dir.File("db");
  auto db = testing::MustOpen(path);
  size_t ps = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  std::string want = MetaPage(ps, 0, 0, 3, 2, 4) + MetaPage(ps, 1, 1, 3, 2, 4);
  std::string freelist(ps, '\0'), leaf(ps, '\0');
  PutLE(freelist, 0, 2, 8);
  PutLE(freelist, 8, 0x10, 2);
  PutLE(leaf, 0, 3, 8);
  PutLE(leaf, 8, 0x02, 2);
  want += freelist + leaf;
  EXPECT_EQ(testing::ReadFileBytes(path), want);

  // Page 1 (txid 1) is current; the first writer is txid 2 and writes page 0.
  auto tx = db->Begin(false);
  ASSERT_TRUE(tx.ok());
  EXPECT_EQ((*tx)->ID(), 1);
  EXPECT_EQ((*tx)->Size(), static_cast<int64_t>(4 * ps));
  ASSERT_TRUE((*tx)->Rollback().ok());
  ASSERT_TRUE(db->Update([](Tx& t) {
    EXPECT_EQ(t.ID(), 2);
    return base::OkStatus();
  }).ok());
  std::string after = testing::ReadFileBytes(path);
  EXPECT_EQ(GetLE(after, 16 + 48, 8), 2u);          // page 0 now holds txid 2
  EXPECT_EQ(after.substr(ps, ps), want.substr(ps, ps));  // page 1 untouched
}

TEST(FormatTest, MetaValidationOrder) {
  Meta good;
  good.magic = kMagic;
  good.version = kVersion;
  good.page_size = 4096;
  good.root = {3, 0};
  good.freelist = 2;
  good.pgid = 4;
  good.txid = 9;
  good.checksum = good.Sum64();
  struct Case {
    const char* name;
    std::function<void(Meta&)> change;
    base::Status want;
  };
  std::vector<Case> cases = {
      {"valid", [](Meta&) {}, base::OkStatus()},
      {"bad magic and version", [](Meta& m) { m.magic = 1; m.version = 7; }, InvalidDatabaseError()},
      {"version 1", [](Meta& m) { m.version = 1; }, VersionMismatchError()},
      {"version 3", [](Meta& m) { m.version = 3; }, VersionMismatchError()},
      {"damaged", [](Meta& m) { m.txid = 10; }, ChecksumError()},
      // A zero checksum is no exemption: a zeroed record tail must not pass.
      {"zero checksum", [](Meta& m) { m.checksum = 0; }, ChecksumError()},
  };
  for (const auto& c : cases) {
    Meta m = good;
    c.change(m);
    EXPECT_EQ(m.Validate(), c.want) << c.name;
  }
}

TEST(FormatTest, CurrentMetaChoice) {
  size_t ps = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  struct Case {
    const char* name;
    std::string page0, page1;
    int64_t want_id;  // -1: open fails with "invalid database"
    int64_t want_pgid = 4;
  };
  std::string damaged0 = MetaPage(ps, 0, 7, 3, 2, 4);
  damaged0[16 + 40] ^= 1;  // pgid changed, checksum stale
  std::string zero1 = MetaPage(ps, 1, 5, 3, 2, 4);
  PutLE(zero1, 72, 0, 8);
  std::string badmagic0 = MetaPage(ps, 0, 0, 3, 2, 4);
  badmagic0[16] = 0;
  std::vector<Case> cases = {
      {"higher txid wins", MetaPage(ps, 0, 4, 3, 2, 4), MetaPage(ps, 1, 5, 3, 2, 4), 5},
      {"equal txid: page 0", MetaPage(ps, 0, 6, 3, 2, 5), MetaPage(ps, 1, 6, 3, 2, 4), 6, 5},
      {"damaged higher falls back", damaged0, MetaPage(ps, 1, 1, 3, 2, 4), 1},
      {"zero checksum is damage", MetaPage(ps, 0, 2, 3, 2, 4), zero1, 2},
      {"both invalid", badmagic0, std::string(ps, '\0'), -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    std::string path = dir.File("db");
    {
      auto db = testing::MustOpen(path);  // a valid new file to patch
    }
    std::string bytes = testing::ReadFileBytes(path);
    bytes.replace(0, ps, c.page0);
    bytes.replace(ps, ps, c.page1);
    bytes.resize(5 * ps);  // room for the "pgid 5" record
    std::string leaf = bytes.substr(3 * ps, ps);
    bytes.replace(4 * ps, ps, leaf);
    PutLE(bytes, 4 * ps, 4, 8);
    testing::WriteFileBytes(path, bytes);
    auto db = DB::Open(path, 0600);
    if (c.want_id < 0) {
      ASSERT_FALSE(db.ok());
      EXPECT_EQ(db.status(), InvalidDatabaseError());
      continue;
    }
    ASSERT_TRUE(db.ok()) << db.status().ToString();
    auto tx = (*db)->Begin(false);
    ASSERT_TRUE(tx.ok());
    EXPECT_EQ((*tx)->ID(), c.want_id);
    EXPECT_EQ((*tx)->Size(), c.want_pgid * static_cast<int64_t>(ps));
  }
}

TEST(FormatTest, LeafAndBranchLayout) {
  char page[256] = {};
  SetPageId(page, 7);
  Node leaf;
  leaf.isLeaf = true;
  leaf.inodes = {{0, 0, "a", "xy"}, {kSubBucketFlag, 0, "bc", ""}};
  leaf.write(page);
  std::string got(page, 16 + 32 + 5);
  std::string want(16 + 32 + 5, '\0');
  PutLE(want, 0, 7, 8);
  PutLE(want, 8, 0x02, 2);
  PutLE(want, 10, 2, 2);
  // element 0: flags 0, pos 32, ksize 1, vsize 2
  PutLE(want, 16 + 4, 32, 4);
  PutLE(want, 16 + 8, 1, 4);
  PutLE(want, 16 + 12, 2, 4);
  // element 1: flags 1, pos 16 + 3, ksize 2, vsize 0
  PutLE(want, 32, 1, 4);
  PutLE(want, 32 + 4, 19, 4);
  PutLE(want, 32 + 8, 2, 4);
  want.replace(48, 5, "axybc");
  EXPECT_EQ(got, want);

  char bpage[256] = {};
  SetPageId(bpage, 8);
  Node branch;
  branch.inodes = {{0, 11, "k1", ""}, {0, 12, "k2", ""}};
  branch.write(bpage);
  EXPECT_EQ(PageFlags(bpage), kBranchPageFlag);
  EXPECT_EQ(BranchPos(Element(bpage, 0)), 32u);
  EXPECT_EQ(BranchPos(Element(bpage, 1)), 18u);
  EXPECT_EQ(BranchPgid(Element(bpage, 1)), 12u);
  EXPECT_EQ(BranchKey(Element(bpage, 1)), "k2");

  // Reading gives the entries back.
  Node back;
  back.read(page);
  ASSERT_EQ(back.inodes.size(), 2u);
  EXPECT_EQ(back.inodes[1].key, "bc");
  EXPECT_EQ(back.inodes[1].flags, kSubBucketFlag);
  EXPECT_EQ(back.key, "a");
}

TEST(FormatTest, FreelistShortAndEscapedForms) {
  for (size_t n : {size_t{0}, size_t{3}, size_t{65534}, size_t{65535}, size_t{70000}}) {
    SCOPED_TRACE(n);
    pgids ids(n);
    std::iota(ids.begin(), ids.end(), pgid_t{2});
    Freelist fl;
    fl.SetIdsForTest(ids);
    std::vector<char> page(static_cast<size_t>(fl.size()) + 8, 0);
    fl.write(page.data());
    EXPECT_EQ(PageFlags(page.data()), kFreelistPageFlag);
    size_t first = kPageHeaderSize;
    if (n >= 0xFFFF) {
      EXPECT_EQ(PageCount(page.data()), 0xFFFF);
      EXPECT_EQ(Load<uint64_t>(page.data() + 16), n);
      first = 24;
    } else {
      EXPECT_EQ(PageCount(page.data()), n);
    }
    if (n > 0) {
      EXPECT_EQ(Load<uint64_t>(page.data() + first), 2u);
      EXPECT_EQ(Load<uint64_t>(page.data() + first + 8 * (n - 1)), n + 1);
    }
    Freelist back;
    back.read(page.data());
    EXPECT_EQ(back.ids(), ids);
  }
}

TEST(FormatTest, NewInlineBucketValue) {
  testing::TempDir dir;
  std::string path = dir.File("db");
  auto db = testing::MustOpen(path);
  ASSERT_TRUE(db->Update([](Tx& tx) { return tx.CreateBucket("b").status(); }).ok());
  std::string bytes = testing::ReadFileBytes(path);
  size_t ps = static_cast<size_t>(db->PageSizeForTest());
  // Page 0 holds txid 2: follow its root to the top-level leaf.
  uint64_t root = GetLE(bytes, 16 + 16, 8);
  std::string leaf = bytes.substr(root * ps, ps);
  ASSERT_EQ(GetLE(leaf, 8, 2), 0x02u);
  ASSERT_EQ(GetLE(leaf, 10, 2), 1u);
  EXPECT_EQ(GetLE(leaf, 16, 4), kSubBucketFlag);
  size_t pos = GetLE(leaf, 20, 4), ksize = GetLE(leaf, 24, 4), vsize = GetLE(leaf, 28, 4);
  EXPECT_EQ(leaf.substr(16 + pos, ksize), "b");
  ASSERT_EQ(vsize, 32u);
  std::string want(32, '\0');
  want[24] = 0x02;
  EXPECT_EQ(leaf.substr(16 + pos + ksize, vsize), want);
}

}  // namespace
}  // namespace unicorv::hoard::cistern
