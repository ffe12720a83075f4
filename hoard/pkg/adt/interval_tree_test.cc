#include "hoard/pkg/adt/interval_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

namespace unicorv::hoard::pkg::adt {
namespace {

std::set<int> StabVals(IntervalTree<int>& t, const Interval& q) {
  std::set<int> out;
  for (auto* iv : t.Stab(q)) out.insert(iv->val);
  return out;
}

TEST(IntervalTreeTest, PointAndOpenEndedQueries) {
  IntervalTree<int> t;
  EXPECT_TRUE(t.Stab(PointInterval("a")).empty());
  EXPECT_EQ(t.Len(), 0);
  EXPECT_EQ(t.Height(), 0);
  EXPECT_EQ(t.MaxHeight(), 0);

  t.Insert({"a", "c"}, 1);
  t.Insert({"b", ""}, 2);  // b and every key after it
  EXPECT_EQ(StabVals(t, PointInterval("a")), (std::set<int>{1}));
  EXPECT_EQ(StabVals(t, PointInterval("b")), (std::set<int>{1, 2}));
  EXPECT_EQ(StabVals(t, PointInterval("c")), (std::set<int>{2}));
  EXPECT_EQ(StabVals(t, PointInterval(std::string(300, 'z'))), (std::set<int>{2}));
  EXPECT_FALSE(t.Contains(PointInterval("0")));
  EXPECT_TRUE(t.Contains(PointInterval("c")));
  // A visitor that answers false ends the walk: "b" lies in both ranges,
  // yet only the first offered is seen.
  int visited = 0;
  t.Visit(PointInterval("b"), [&](IntervalValue<int>&) {
    ++visited;
    return false;
  });
  EXPECT_EQ(visited, 1);
  // Overlapping but not equal: not deleted.
  EXPECT_FALSE(t.Delete({"a", "b"}));
  ASSERT_NE(t.Find({"b", ""}), nullptr);
  EXPECT_TRUE(t.Delete({"b", ""}));
  EXPECT_EQ(t.Find({"b", ""}), nullptr);
}

TEST(IntervalTreeTest, DeleteWithTwoChildrenKeepsNodeWithSuccessor) {
  IntervalTree<int> t;
  for (int i = 0; i < 7; ++i) t.Insert({std::string(1, 'a' + i), std::string(1, 'b' + i)}, i);
  // The root holds "d"; its successor is "e".
  IntervalValue<int>* succ_before = t.Find({"d", "e"});
  ASSERT_TRUE(t.Delete({"d", "e"}));
  IntervalValue<int>* e = t.Find({"e", "f"});
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->val, 4);
  EXPECT_EQ(e, succ_before);  // the node object stayed in place
  EXPECT_TRUE(t.ValidForTest());
}

// Random inserts and deletes against a plain list; every step keeps the
// red-black and max invariants, including deletes of childless black nodes.
TEST(IntervalTreeTest, MatchesBruteForce) {
  const unsigned seed = getenv("SEED") ? atoi(getenv("SEED")) : std::random_device{}();
  SCOPED_TRACE(testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  IntervalTree<int> t;
  std::vector<std::pair<Interval, int>> model;
  auto rkey = [&] { return std::string(1, static_cast<char>('a' + rng() % 20)); };
  for (int step = 0; step < 3000; ++step) {
    if (model.empty() || rng() % 3 != 0) {
      std::string a = rkey(), b = rng() % 8 == 0 ? "" : rkey();
      if (!b.empty() && b <= a) b = a + "\x01";
      Interval ivl{a, b};
      bool dup = std::any_of(model.begin(), model.end(), [&](auto& p) { return p.first.Equals(ivl); });
      if (dup) continue;
      t.Insert(ivl, step);
      model.emplace_back(ivl, step);
    } else {
      size_t i = rng() % model.size();
      ASSERT_TRUE(t.Delete(model[i].first));
      model.erase(model.begin() + static_cast<long>(i));
    }
    ASSERT_TRUE(t.ValidForTest()) << "step " << step;
    ASSERT_EQ(t.Len(), static_cast<int>(model.size()));
    ASSERT_LE(t.Height(), t.MaxHeight());
    Interval q = PointInterval(rkey());
    if (rng() % 2) {
      q.end = rng() % 4 ? rkey() : "";
      if (!q.end.empty() && q.end <= q.begin) q.end = q.begin + "\x01";
    }
    std::set<int> want;
    for (auto& [ivl, v] : model) {
      if (ivl.Compare(q) == 0) want.insert(v);
    }
    ASSERT_EQ(StabVals(t, q), want) << "step " << step;
    ASSERT_EQ(t.Contains(q), !want.empty());
  }
}

}  // namespace
}  // namespace unicorv::hoard::pkg::adt
