#include "hoard/mvcc/key_index.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>

#include "hoard/mvcc/death_test_util.h"

#include "hoard/mvcc/errors.h"

namespace unicorv::hoard::mvcc {
namespace {

// Put at 2 and 3, deleted at 4, put again at 6.
KeyIndex Fixture() {
  KeyIndex ki("foo");
  ki.Put(2, 0);
  ki.Put(3, 0);
  EXPECT_TRUE(ki.Tombstone(4, 0).ok());
  ki.Put(6, 0);
  return ki;
}

TEST(KeyIndexTest, GetAtRevisions) {
  KeyIndex ki = Fixture();
  ASSERT_EQ(ki.generations().size(), 2u);
  EXPECT_EQ(ki.generations()[0].ver, 3);
  struct Case {
    int64_t at;
    bool found;
    Revision mod, created;
    int64_t ver;
  } cases[] = {
      {1, false, {}, {}, 0},      {2, true, {2, 0}, {2, 0}, 1}, {3, true, {3, 0}, {2, 0}, 2},
      {4, false, {}, {}, 0},      {5, false, {}, {}, 0},        {6, true, {6, 0}, {6, 0}, 1},
      {100, true, {6, 0}, {6, 0}, 1},
  };
  for (const auto& c : cases) {
    auto r = ki.Get(c.at);
    ASSERT_EQ(r.ok(), c.found) << "at " << c.at;
    if (!c.found) {
      EXPECT_EQ(r.status(), ErrRevisionNotFound());
      continue;
    }
    EXPECT_EQ(r->modified, c.mod) << "at " << c.at;
    EXPECT_EQ(r->created, c.created) << "at " << c.at;
    EXPECT_EQ(r->version, c.ver) << "at " << c.at;
  }
}

TEST(KeyIndexTest, Since) {
  KeyIndex ki = Fixture();
  EXPECT_EQ(ki.Since(3), (std::vector<Revision>{{3, 0}, {4, 0}, {6, 0}}));
  KeyIndex two("k");
  two.Put(7, 0);
  two.Put(7, 1);
  EXPECT_EQ(two.Since(7), (std::vector<Revision>{{7, 1}}));
}

TEST(KeyIndexTest, Compact) {
  {
    KeyIndex ki = Fixture();
    RetainSet retain;
    ki.Compact(3, retain);
    EXPECT_EQ(retain, (RetainSet{{3, 0}}));
    EXPECT_EQ(ki.generations()[0].revs, (std::vector<Revision>{{3, 0}, {4, 0}}));
  }
  {
    KeyIndex ki = Fixture();
    RetainSet retain;
    ki.Compact(4, retain);
    EXPECT_TRUE(retain.empty());
    ASSERT_EQ(ki.generations().size(), 1u);
    EXPECT_EQ(ki.generations()[0].revs, (std::vector<Revision>{{6, 0}}));
  }
  TreeIndex ti;
  ti.Put("a", {2, 0});
  ASSERT_TRUE(ti.Tombstone("a", {4, 0}).ok());
  ti.Put("b", {5, 0});
  RetainSet retain = ti.Compact(4);
  EXPECT_EQ(ti.Count(), 1u);  // "a" left the index
  EXPECT_EQ(retain, (RetainSet{}));
  retain = ti.Compact(5);
  EXPECT_EQ(retain, (RetainSet{{5, 0}}));
}

TEST(KeyIndexTest, Misuse) {
  KeyIndex ki = Fixture();
  UNICORV_EXPECT_FATAL(ki.Put(6, 0), "put with unexpected smaller revision");
  KeyIndex deleted("d");
  deleted.Put(2, 0);
  ASSERT_TRUE(deleted.Tombstone(3, 0).ok());
  EXPECT_EQ(deleted.Tombstone(4, 0), ErrRevisionNotFound());
  EXPECT_EQ(deleted.modified(), (Revision{3, 0}));
}

TEST(TreeIndexTest, RangeForms) {
  TreeIndex ti;
  ti.Put("a", {2, 0});
  ti.Put("b", {3, 0});
  ti.Put("c", {4, 0});
  ASSERT_TRUE(ti.Tombstone("b", {5, 0}).ok());
  auto all = ti.Range("a", std::string_view(""), 5);
  EXPECT_EQ(all.keys, (std::vector<std::string>{"a", "c"}));
  EXPECT_EQ(ti.Range("a", std::string_view("c"), 4).keys, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(ti.Range("a", std::string_view("a"), 5).keys.empty());
  EXPECT_TRUE(ti.Range("b", std::nullopt, 5).keys.empty());
  EXPECT_EQ(ti.RangeSince("a", std::string_view(""), 3),
            (std::vector<Revision>{{3, 0}, {4, 0}, {5, 0}}));
}

// Load builds from stored records what the puts and deletes that wrote them
// built live. The keys share prefixes longer than eight bytes and some are
// prefixes of others, so both halves of the key order are exercised, with
// and without a prefix common to every key.
class LoadTest : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(LoadTest, MatchesTheLiveIndex) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  const std::vector<std::string>& keys = GetParam();
  TreeIndex live;
  std::set<std::string> alive;
  std::vector<std::string> owned;  // the records' key bytes
  owned.reserve(2000);
  std::vector<StoredRecord> records;
  for (int64_t main = 2; main < 2000; ++main) {
    const std::string& k = keys[rng() % keys.size()];
    owned.push_back(k);
    StoredRecord r;
    r.key = owned.back();
    r.rev = Revision{main, static_cast<int64_t>(rng() % 2)};
    if (alive.count(k) != 0 && rng() % 3 == 0) {
      ASSERT_TRUE(live.Tombstone(k, r.rev).ok());
      alive.erase(k);
      r.tombstone = true;
    } else {
      live.Put(k, r.rev);
      alive.insert(k);
      r.created = r.rev;  // read back from the index below when not new
      r.ver = 1;
      if (auto g = live.Get(k, main); g.ok()) {
        r.created = g->created;
        r.ver = g->version;
      }
    }
    records.push_back(r);
  }
  std::vector<std::string> visited;
  std::map<std::string, Revision> last;
  for (const StoredRecord& r : records) last[std::string(r.key)] = r.rev;
  TreeIndex loaded;
  loaded.Load(records, [&](const StoredRecord& r) {
    visited.emplace_back(r.key);
    EXPECT_EQ(r.rev, last[std::string(r.key)]) << r.key;
  });
  EXPECT_TRUE(loaded.Equal(live));
  std::vector<std::string> want;
  for (const auto& [k, rev] : last) want.push_back(k);
  EXPECT_EQ(visited, want);  // each key once, in key order
}

INSTANTIATE_TEST_SUITE_P(Keys, LoadTest,
                         ::testing::Values(std::vector<std::string>{"", "a", std::string("a\0", 2), "ab",
                                                                    "/registry/pods/default/web-1",
                                                                    "/registry/pods/kube-system/dns"},
                                           std::vector<std::string>{"/registry/pods/default/web-1",
                                                                    "/registry/pods/default/web-10",
                                                                    std::string("/registry/pods/default/web-1\0", 29),
                                                                    "/registry/pods/default/web-2",
                                                                    "/registry/pods/default/web-20000000000",
                                                                    "/registry/pods/default/web-20000000001",
                                                                    "/registry/pods/kube-system/dns",
                                                                    "/registry/services/default/web"}),
                         [](const auto& info) { return info.index == 0 ? "NoCommonPrefix" : "CommonPrefix"; });

// What a compacted file holds: a key's first stored record may be a later
// put (its creation and version come from the record) or a tombstone.
TEST(TreeIndexTest, LoadFromCompactedRecords) {
  std::string a = "a", b = "b", c = "c";
  std::vector<StoredRecord> records = {
      {.key = b, .rev = {5, 0}, .tombstone = true},   // b's puts compacted away
      {.key = a, .rev = {7, 0}, .created = {3, 0}, .ver = 4},
      {.key = b, .rev = {8, 0}, .created = {8, 0}, .ver = 1},
      {.key = c, .rev = {9, 0}, .tombstone = true},
      {.key = a, .rev = {9, 1}, .tombstone = true},
  };
  TreeIndex ti;
  ti.Load(records);
  EXPECT_EQ(ti.Count(), 2u);  // c held only a tombstone
  auto ga = ti.Get("a", 8);
  ASSERT_TRUE(ga.ok());
  EXPECT_EQ(ga->created, (Revision{3, 0}));
  EXPECT_EQ(ga->version, 4);
  EXPECT_EQ(ti.Get("a", 9).status(), ErrRevisionNotFound());
  auto gb = ti.Get("b", 8);
  ASSERT_TRUE(gb.ok());
  EXPECT_EQ(gb->modified, (Revision{8, 0}));
  EXPECT_EQ(ti.LiveKeys(), 1u);
}

}  // namespace
}  // namespace unicorv::hoard::mvcc
