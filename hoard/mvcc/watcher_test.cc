#include "hoard/mvcc/watcher.h"

#include "hoard/mvcc/death_test_util.h"

#include <gtest/gtest.h>

#include <set>

namespace unicorv::hoard::mvcc {
namespace {

Watcher Make(std::string key, std::optional<std::string> end) {
  Watcher w;
  w.key = std::move(key);
  w.end = std::move(end);
  return w;
}

std::set<Watcher*> Interested(const WatcherGroup& g, std::string_view key) {
  WatcherSet scratch;
  const WatcherSet* s = g.WatcherSetByKey(key, scratch);
  return s == nullptr ? std::set<Watcher*>{} : std::set<Watcher*>(s->begin(), s->end());
}

// Which watchers a changed key reaches, by single key and by range, as
// watchers come and go.
TEST(WatcherGroupTest, KeysAndRangesFindTheirWatchers) {
  Watcher a1 = Make("a", std::nullopt), a2 = Make("a", std::nullopt);
  Watcher ac1 = Make("a", "c"), ac2 = Make("a", "c");
  Watcher from_b = Make("b", "");  // b and every key after it
  WatcherGroup g;
  for (Watcher* w : {&a1, &a2, &ac1, &ac2, &from_b}) g.Add(w);

  EXPECT_EQ(Interested(g, "a"), (std::set<Watcher*>{&a1, &a2, &ac1, &ac2}));
  EXPECT_EQ(Interested(g, "b"), (std::set<Watcher*>{&ac1, &ac2, &from_b}));
  EXPECT_EQ(Interested(g, "c"), (std::set<Watcher*>{&from_b}));  // a range's end is outside it
  EXPECT_EQ(Interested(g, "zzzz"), (std::set<Watcher*>{&from_b}));
  EXPECT_TRUE(Interested(g, "0").empty());
  EXPECT_TRUE(g.Contains("a"));
  EXPECT_TRUE(g.Contains("bb"));
  EXPECT_FALSE(g.Contains("0"));

  // One watcher of an interval gone: the interval stays for the other.
  EXPECT_TRUE(g.Delete(&ac1));
  EXPECT_FALSE(g.Delete(&ac1));
  EXPECT_EQ(Interested(g, "b"), (std::set<Watcher*>{&ac2, &from_b}));
  EXPECT_TRUE(g.Delete(&ac2));
  EXPECT_EQ(Interested(g, "b"), (std::set<Watcher*>{&from_b}));
  EXPECT_FALSE(g.Contains("a0"));
  EXPECT_TRUE(g.Delete(&a1));
  EXPECT_TRUE(g.Delete(&a2));
  EXPECT_FALSE(g.Contains("a"));
  EXPECT_EQ(g.size(), 1u);

  UNICORV_EXPECT_FATAL(g.Add(&from_b), "add watcher twice!");
}

}  // namespace
}  // namespace unicorv::hoard::mvcc
