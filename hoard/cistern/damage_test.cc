// Damaged files: Open refuses each with the file, the page and what is wrong,
// and never reads outside the file while finding out.
#include <unistd.h>

#include <cstring>
#include <functional>
#include <random>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "hoard/cistern/db.h"
#include "hoard/cistern/testutil.h"

namespace unicorv::hoard::cistern {
namespace {

// Copies n bytes into the low end of a zeroed word, so the value comes out right only on a
// little-endian host. memcpy lets off be unaligned; off + n must lie inside b, as there is no
// bounds check.
uint64_t GetLE(const std::string& b, size_t off, int n) {
  uint64_t v = 0;
  std::memcpy(&v, b.data() + off, static_cast<size_t>(n));
  return v;
}
// Overwrites n bytes in place and never lengthens the string, so off + n must already lie within
// it.
void PutLE(std::string& b, size_t off, uint64_t v, int n) { std::memcpy(b.data() + off, &v, static_cast<size_t>(n)); }

// A file whose bucket "b" is a two-level tree: a branch root over leaves.
struct Layout {
  size_t ps = 0;
  pgid_t pgid = 0;  // high-water mark
  pgid_t branch = 0;
  pgid_t leaf = 0;  // the branch's first child
  pgid_t freelist = 0;
};

// Builds the tree through the public calls, closes the database, then reads page ids out of the
// raw bytes. When the open fails the Layout stays all zero, which the first test's asserts on pgid
// and leaf catch.
Layout Build(const std::string& path) {
  Layout l;
  auto db = testing::MustOpen(path);
  if (db == nullptr) return l;
  db->NoSync = true;
  EXPECT_TRUE(db->Update([](Tx& tx) {
    UNICORV_ASSIGN_OR_RETURN(Bucket * b, tx.CreateBucket("b"));
    // 2000 entries of 8 key bytes and 60 value bytes come to 136,000 bytes, far more than one 4
    // KiB leaf holds, so the bucket's root has to be a branch.
    for (int i = 0; i < 2000; ++i) UNICORV_RETURN_IF_ERROR(b->Put(fmt::format("key{:05}", i), std::string(60, 'v')));
    return base::OkStatus();
  }).ok());
  EXPECT_TRUE(db->View([&](Tx& tx) {
    l.branch = tx.Bucket("b")->Root();
    l.pgid = static_cast<pgid_t>(tx.Size() / db->Info().PageSize);
    return base::OkStatus();
  }).ok());
  l.ps = static_cast<size_t>(db->Info().PageSize);
  EXPECT_TRUE(db->Close().ok());
  std::string bytes = testing::ReadFileBytes(path);
  size_t root = l.branch * l.ps;
  // Offsets used throughout these tests: in a page header the flags are at 8, the element count at
  // 10 and the overflow count at 12, with elements from byte 16. A branch element is 16 bytes long
  // and has its child's page id at byte 8.
  EXPECT_EQ(GetLE(bytes, root + 8, 2), kBranchPageFlag);
  l.leaf = GetLE(bytes, root + 16 + 8, 8);
  // The current meta record is the one of the higher txid.
  size_t m0 = 16, m1 = l.ps + 16;
  l.freelist = GetLE(bytes, (GetLE(bytes, m0 + 48, 8) > GetLE(bytes, m1 + 48, 8) ? m0 : m1) + 32, 8);
  return l;
}

TEST(DamageTest, OpenRefusesDamagedFilesNamingThePage) {
  struct Case {
    const char* name;
    // Edits the closed file's bytes and may also shorten them.
    std::function<void(std::string&, const Layout&)> damage;
    std::function<std::string(const Layout&)> want;  // part of the message
  };
  std::vector<Case> cases = {
      {"random bytes mid-file",
       [](std::string& b, const Layout& l) {
         std::mt19937 r(74);
         // The division comes before the multiplication by ps, so the range begins and ends on
         // page edges: a pgid of 41 gives pages 10 to 29. The fixed seed makes the same bytes on
         // every run.
         for (size_t i = l.pgid / 4 * l.ps; i < 3 * l.pgid / 4 * l.ps; ++i) b[i] = static_cast<char>(r());
       },
       [](const Layout&) { return "page "; }},
      {"child page id past the end",
       [](std::string& b, const Layout& l) { PutLE(b, l.branch * l.ps + 16 + 8, uint64_t{1} << 40, 8); },
       [](const Layout& l) { return fmt::format("page {}: out of bounds: {}", uint64_t{1} << 40, l.pgid); }},
      {"key offset outside its page",
       [](std::string& b, const Layout& l) { PutLE(b, l.leaf * l.ps + 16 + 4, uint64_t{1} << 30, 4); },
       [](const Layout& l) { return fmt::format("page {}: element 0: out of bounds", l.leaf); }},
      {"value size outside its page",
       [](std::string& b, const Layout& l) { PutLE(b, l.leaf * l.ps + 16 + 12, 0xFFFFFFF0, 4); },
       [](const Layout& l) { return fmt::format("page {}: element 0: out of bounds", l.leaf); }},
      {"element count past its page",
       [](std::string& b, const Layout& l) { PutLE(b, l.leaf * l.ps + 10, 0xFFF0, 2); },
       [](const Layout& l) { return fmt::format("page {}: elements out of bounds", l.leaf); }},
      {"overflow run past the end",
       [](std::string& b, const Layout& l) { PutLE(b, l.leaf * l.ps + 12, 1u << 30, 4); },
       [](const Layout& l) { return fmt::format("page {}: out of bounds", l.leaf); }},
      {"branch page that is neither branch nor leaf",
       [](std::string& b, const Layout& l) { PutLE(b, l.branch * l.ps + 8, 0x40, 2); },
       [](const Layout& l) { return fmt::format("page {}: invalid type: unknown<40>", l.branch); }},
      {"cycle in branch pages",
       [](std::string& b, const Layout& l) { PutLE(b, l.branch * l.ps + 16 + 16 + 8, l.branch, 8); },
       [](const Layout& l) { return fmt::format("page {}: multiple references", l.branch); }},
      {"free-list count past its page",
       [](std::string& b, const Layout& l) {
         PutLE(b, l.freelist * l.ps + 10, 0xFFFF, 2);
         // 2^50 ids of 8 bytes would need 2^53 bytes, far more than the file has.
         PutLE(b, l.freelist * l.ps + 16, uint64_t{1} << 50, 8);
       },
       [](const Layout& l) { return fmt::format("page {}: free-list count", l.freelist); }},
      {"file cut before its high-water mark",
       [](std::string& b, const Layout& l) { b.resize(l.pgid / 2 * l.ps); },
       [](const Layout& l) { return fmt::format("high-water mark {} outside the file's {} pages", l.pgid, l.pgid / 2); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    std::string path = dir.File("db");
    // Each case gets a fresh file, so damage from one never adds to the next.
    Layout l = Build(path);
    // With pgid at 9 or more, pgid / 4 is at least 2 and pgid / 2 at least 4, so neither the
    // random bytes nor the cut reaches the two meta pages.
    ASSERT_GT(l.pgid, 8u);
    ASSERT_NE(l.leaf, 0u);
    std::string bytes = testing::ReadFileBytes(path);
    c.damage(bytes, l);
    testing::WriteFileBytes(path, bytes);
    auto db = DB::Open(path, 0600);
    ASSERT_FALSE(db.ok());
    EXPECT_TRUE(base::Is(db.status(), kInvalidDatabaseError));
    // This prefix is the one the damaged helper in DB::Open puts before its findings.
    EXPECT_NE(db.status().message().find("damaged database file " + path + ": "), std::string::npos)
        << db.status().message();
    EXPECT_NE(db.status().message().find(c.want(l)), std::string::npos) << db.status().message();
  }
}

TEST(DamageTest, LostPagesDoNotKeepAFileFromOpening) {
  // A page neither reachable nor free is only lost room: the file opens,
  // and the full check still reports it.
  testing::TempDir dir;
  std::string path = dir.File("db");
  Layout l = Build(path);
  std::string bytes = testing::ReadFileBytes(path);
  // Cut the last child out of the root branch: its leaf is reachable no more.
  size_t root = l.branch * l.ps;
  uint64_t n = GetLE(bytes, root + 10, 2);
  ASSERT_GT(n, 2u);
  // The last element is number n - 1: with n = 30 its child id is at 16 + 16 * 29 + 8 = 488 bytes
  // into the page.
  pgid_t lost = GetLE(bytes, root + 16 + 16 * (n - 1) + 8, 8);
  // Only the count changes; the element's bytes stay, but lie past the end of the list. The leaf
  // is still below the high-water mark and on no free list.
  PutLE(bytes, root + 10, n - 1, 2);
  testing::WriteFileBytes(path, bytes);
  // DB::Open refuses a file on any finding of its own check, so this open succeeds only if the
  // lost page is not among them.
  auto db = testing::MustOpen(path);
  ASSERT_NE(db, nullptr);
  EXPECT_NE(testing::CheckDB(*db).find(fmt::format("page {}: unreachable unfreed", lost)), std::string::npos);
}

}  // namespace
}  // namespace unicorv::hoard::cistern
