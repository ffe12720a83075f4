#include "base/lazy_fifo.h"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <random>
#include <string>

namespace unicorv::base {
namespace {

// Puts and takes in the patterns a watch's queue sees, against a deque: a
// reader right behind its writer (the ring wraps over the same slots), a
// writer ahead by a few (the room grows while items wrap), a burst drained
// and started again, and a queue that never quite drains.
TEST(LazyFifoTest, ItemsComeOutInOrderWhateverTheTakesAndPuts) {
  struct Case {
    const char* name;
    int ahead;  // items put before each take, at most
    int rounds;
  };
  const Case cases[] = {
      {"taken as put", 1, 500},
      {"two ahead", 2, 500},
      {"a few ahead", 5, 500},
      {"bursts", 40, 50},
      {"never drained", 3, 2000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937 rng(7);
    LazyFifo<std::string> q;
    std::deque<std::string> want;
    int next = 0;
    for (int r = 0; r < c.rounds; ++r) {
      const int puts = 1 + static_cast<int>(rng() % static_cast<unsigned>(c.ahead));
      for (int i = 0; i < puts; ++i) {
        // Longer than a string keeps in place: a lost move shows.
        std::string v = "item number " + std::to_string(next++) + " of the queue's run";
        q.push_back(v);
        want.push_back(v);
      }
      const bool keep_one = std::string(c.name) == "never drained";
      int takes = static_cast<int>(rng() % static_cast<unsigned>(puts + 1));
      if (r % 7 == 0 && !keep_one) takes = static_cast<int>(want.size());
      for (int i = 0; i < takes && q.size() > (keep_one ? 1u : 0u); ++i) {
        ASSERT_EQ(q.front(), want.front());
        q.pop_front();
        want.pop_front();
      }
      ASSERT_EQ(q.size(), want.size());
      ASSERT_EQ(q.empty(), want.empty());
    }
    while (!want.empty()) {
      ASSERT_EQ(q.front(), want.front());
      q.pop_front();
      want.pop_front();
    }
    EXPECT_TRUE(q.empty());
  }
}

// What is taken or cleared is let go at once, not when its slot is used
// again: a watch's event holds an object every watcher shares.
TEST(LazyFifoTest, TakenAndClearedItemsAreLetGo) {
  LazyFifo<std::shared_ptr<int>> q;
  auto a = std::make_shared<int>(1), b = std::make_shared<int>(2), c = std::make_shared<int>(3);
  std::weak_ptr<int> wa = a, wb = b, wc = c;
  q.push_back(std::move(a));
  q.push_back(std::move(b));
  q.pop_front();
  EXPECT_TRUE(wa.expired());
  EXPECT_FALSE(wb.expired());
  q.push_back(std::move(c));  // wraps into the slot the first left
  EXPECT_EQ(*q.front(), 2);
  q.clear();
  EXPECT_TRUE(wb.expired());
  EXPECT_TRUE(wc.expired());
  EXPECT_TRUE(q.empty());
  q.push_back(std::make_shared<int>(4));
  EXPECT_EQ(*q.front(), 4);
}

}  // namespace
}  // namespace unicorv::base
