#include "hoard/mvcc/key_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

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

// A put's one look-up answers what Get answered before the put, and leaves
// the index as Put does: a new key, a live one, one deleted, two puts of a
// key in one transaction, and keys around the one written.
TEST(TreeIndexTest, GetAndPutAnswersTheGetBeforeThePut) {
  TreeIndex split, joined;
  for (TreeIndex* ti : {&split, &joined}) {
    ti->Put("b", {2, 0});
    ti->Put("d", {3, 0});
    ti->Put("d", {4, 0});
    ASSERT_TRUE(ti->Tombstone("d", {5, 0}).ok());
  }
  const std::vector<std::pair<std::string, Revision>> puts = {
      {"a", {6, 0}}, {"b", {7, 0}}, {"d", {8, 0}}, {"c", {9, 0}}, {"c", {9, 1}}, {"e", {10, 0}}};
  for (const auto& [key, rev] : puts) {
    SCOPED_TRACE(key + " at " + std::to_string(rev.main) + "." + std::to_string(rev.sub));
    auto want = split.Get(key, rev.main);
    split.Put(key, rev);
    auto got = joined.GetAndPut(key, rev);
    ASSERT_EQ(got.ok(), want.ok());
    if (want.ok()) {
      EXPECT_EQ(got->modified, want->modified);
      EXPECT_EQ(got->created, want->created);
      EXPECT_EQ(got->version, want->version);
    }
  }
  EXPECT_TRUE(joined.Equal(split));
  EXPECT_EQ(joined.Range("a", std::string_view(""), 10).keys, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
}

// A key's look-up by name and the ordered walk stay one index through every
// writer: a key compacted away is gone from both and comes back new, an
// inserted index replaces the one there, a restored key is found at once.
TEST(TreeIndexTest, EveryWriterKeepsTheLookUpAndTheOrderOneIndex) {
  TreeIndex ti;
  ti.Put("a", {2, 0});
  ti.Put("b", {2, 1});
  ASSERT_TRUE(ti.Tombstone("a", {3, 0}).ok());
  (void)ti.Compact(4);
  EXPECT_EQ(ti.Count(), 1u);
  EXPECT_EQ(ti.Get("a", 4).status(), ErrRevisionNotFound());
  EXPECT_EQ(ti.Tombstone("a", {5, 0}), ErrRevisionNotFound());
  EXPECT_EQ(ti.GetAndPut("a", {5, 0}).status(), ErrRevisionNotFound());
  ASSERT_TRUE(ti.Get("a", 5).ok());
  EXPECT_EQ(ti.Get("a", 5)->created, (Revision{5, 0}));
  EXPECT_EQ(ti.Range("a", std::string_view(""), 5).keys, (std::vector<std::string>{"a", "b"}));

  KeyIndex replaced("b");
  replaced.Put(6, 0);
  ti.Insert(std::move(replaced));
  EXPECT_EQ(ti.Count(), 2u);
  EXPECT_EQ(ti.Get("b", 6)->created, (Revision{6, 0}));
  EXPECT_EQ(ti.Get("b", 5).status(), ErrRevisionNotFound());

  {
    TreeIndex::Restorer r(ti);
    r.Put("c", {7, 0}, {7, 0}, 1);
    r.Put("c", {8, 0}, {7, 0}, 2);
    r.Tombstone("a", {9, 0});
  }
  EXPECT_EQ(ti.Get("c", 8)->modified, (Revision{8, 0}));
  EXPECT_EQ(ti.Get("a", 9).status(), ErrRevisionNotFound());
  EXPECT_EQ(ti.RangeSince("c", std::nullopt, 0), (std::vector<Revision>{{7, 0}, {8, 0}}));
  EXPECT_EQ(ti.Range("a", std::string_view(""), 8).keys, (std::vector<std::string>{"a", "b", "c"}));
}

// The ordered tree compares keys by their first bytes before their whole:
// keys that share those bytes, keys that end inside or just past them, keys
// holding zero bytes or bytes past 0x7f all come back in byte order, and a
// range's bounds cut them where byte order does.
TEST(TreeIndexTest, RangesKeepByteOrderAcrossTheComparedHead) {
  const std::string head(24, 'k');  // as long as the tree's held bytes
  std::vector<std::string> keys = {
      "",  head.substr(0, 23), head, head + "a", head + "b", head + "ab",
      head.substr(0, 23) + "l", head + std::string(1, '\0'), std::string("a\0", 2), "a",
      std::string("a\0b", 3), "\xff", "\x80", head + "\xff", "/registry/pods/default/web-0",
      "/registry/pods/default/web-1", "/registry/pods/default/web-10", "/registry/pods/default/"};
  std::vector<std::string> sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::string> order = keys;
  std::reverse(order.begin(), order.end());
  std::rotate(order.begin(), order.begin() + 7, order.end());
  TreeIndex ti;
  int64_t rev = 1;
  for (const std::string& k : order) ti.Put(k, {rev++, 0});
  EXPECT_EQ(ti.Range("", std::string_view(""), rev).keys, sorted);
  for (const std::string& k : keys) EXPECT_TRUE(ti.Get(k, rev).ok()) << k;
  for (size_t i = 0; i < sorted.size(); ++i) {
    for (size_t j = i; j < sorted.size(); ++j) {
      std::vector<std::string> want(sorted.begin() + static_cast<std::ptrdiff_t>(i),
                                    sorted.begin() + static_cast<std::ptrdiff_t>(j));
      if (sorted[j].empty()) continue;  // an empty end means "to the last key"
      EXPECT_EQ(ti.Range(sorted[i], std::string_view(sorted[j]), rev).keys, want) << i << " " << j;
      // An end before the start is an empty range.
      if (j > i && !sorted[i].empty()) {
        EXPECT_TRUE(ti.Range(sorted[j], std::string_view(sorted[i]), rev).keys.empty()) << j << " " << i;
      }
    }
  }
}

// The range's walk reads a live key's newest revision without its
// generations: at every revision, before and after a compaction, it answers
// what each key's own Get answers there, for keys deleted, deleted and made
// again, written twice in one transaction, and never deleted.
TEST(TreeIndexTest, RangeAtEachRevisionIsEachKeysGet) {
  TreeIndex ti;
  ti.Put("a", {2, 0});
  ti.Put("b", {3, 0});
  ti.Put("c", {3, 1});
  ti.Put("c", {3, 2});
  ASSERT_TRUE(ti.Tombstone("a", {4, 0}).ok());
  ti.Put("d", {5, 0});
  ti.Put("a", {6, 0});
  ASSERT_TRUE(ti.Tombstone("b", {7, 0}).ok());
  ti.Put("a", {8, 0});
  ASSERT_TRUE(ti.Tombstone("d", {9, 0}).ok());
  ti.Put("d", {10, 0});
  const std::vector<std::string> keys = {"a", "b", "c", "d"};
  auto check = [&](int64_t from) {
    for (int64_t rev = from; rev <= 11; ++rev) {
      RangeKeys want;
      for (const std::string& k : keys) {
        if (auto g = ti.Get(k, rev); g.ok()) {
          want.keys.push_back(k);
          want.revs.push_back(g->modified);
        }
      }
      RangeKeys got = ti.Range("a", std::string_view(""), rev);
      EXPECT_EQ(got.keys, want.keys) << "at " << rev;
      EXPECT_EQ(got.revs, want.revs) << "at " << rev;
      std::vector<std::string> visited;
      ti.VisitAt("a", "e", rev, [&](std::string_view k, const Revision&) { visited.emplace_back(k); });
      EXPECT_EQ(visited, want.keys) << "at " << rev;
    }
  };
  check(1);
  EXPECT_EQ(ti.Range("a", std::string_view(""), 11).keys, (std::vector<std::string>{"a", "c", "d"}));
  (void)ti.Compact(7);
  check(7);
  ti.Put("b", {11, 0});
  check(7);
}

}  // namespace
}  // namespace unicorv::hoard::mvcc
