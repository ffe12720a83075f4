/*
 * Checks the three ways of sharing out places: eviction of the longest waiter in OldestOut, and
 * refusal by key in PerKey and by host in ByAddress. The eviction callbacks only record a letter,
 * which shows who was ended and in what order. The holds are kept in variables or vectors because
 * dropping one gives its place back, which several checks rely on.
 */
#include "base/http/conn_share.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace unicorv::base::http {
namespace {

TEST(OldestOutTest, ANewcomerPastTheShareEndsTheLongestWaiter) {
  auto share = std::make_shared<OldestOut>(2);
  std::vector<std::string> evicted;
  auto a = OldestOut::Take(share, [&] { evicted.push_back("a"); });
  auto b = OldestOut::Take(share, [&] { evicted.push_back("b"); });
  EXPECT_TRUE(evicted.empty());
  auto c = OldestOut::Take(share, [&] { evicted.push_back("c"); });
  EXPECT_EQ(evicted, std::vector<std::string>{"a"});
  // A place given back is never evicted, and leaves room.
  b.Release();
  auto d = OldestOut::Take(share, [&] { evicted.push_back("d"); });
  EXPECT_EQ(evicted, std::vector<std::string>{"a"});
  // b left by itself, so c and d fill both places and c is now the longest waiter.
  auto e = OldestOut::Take(share, [&] { evicted.push_back("e"); });
  EXPECT_EQ(evicted, (std::vector<std::string>{"a", "c"}));
  // The evicted one's own release afterwards changes nothing.
  a.Release();
  c.Release();
  EXPECT_EQ(share->InUse(), 2u);
}

TEST(OldestOutTest, APlaceMovedOnIsGivenBackOnce) {
  auto share = std::make_shared<OldestOut>(1);
  OldestOut::Place kept;
  {
    auto p = OldestOut::Take(share, [] {});
    // The move empties p, so its destructor at the end of the block gives nothing back and the
    // place stays in use.
    kept = std::move(p);
  }
  EXPECT_EQ(share->InUse(), 1u);
  // Assigning an empty place over a held one releases the held one first.
  kept = OldestOut::Place();
  EXPECT_EQ(share->InUse(), 0u);
}

TEST(PerKeyTest, EachKeyHasItsOwnShare) {
  auto share = std::make_shared<PerKey>(2);
  auto a1 = PerKey::Take(share, "a");
  auto a2 = PerKey::Take(share, "a");
  ASSERT_TRUE(a1 && a2);
  EXPECT_EQ(PerKey::Take(share, "a"), nullptr);
  EXPECT_NE(PerKey::Take(share, "b"), nullptr);  // another certificate is not held up
  a1.reset();
  // Dropping a1 brought the key from two holds down to one, so the next take fits again.
  EXPECT_NE(PerKey::Take(share, "a"), nullptr);
}

TEST(PerKeyTest, ZeroIsNoBound) {
  auto share = std::make_shared<PerKey>(0);
  std::vector<std::unique_ptr<PerKey::Hold>> held;
  for (int i = 0; i < 100; ++i) held.push_back(PerKey::Take(share, "a"));
  EXPECT_NE(held.back(), nullptr);
}

TEST(ByAddressTest, TheAddressIsThePeerWithoutItsPort) {
  for (auto [peer, host] : {std::pair{"127.0.0.2:4431", "127.0.0.2"}, {"[::1]:80", "[::1]"}, {"::1", "::1"},
                            {"10.0.0.1", "10.0.0.1"}}) {
    EXPECT_EQ(ByAddress::Host(peer), host) << peer;
  }
}

// Four addresses holding all they may leave a fifth its connections, and
// a port of another address is the same address.
TEST(ByAddressTest, FourAddressesHoldingAllTheyMayLeaveAFifthRoom) {
  constexpr size_t kTotal = 64;
  auto share = std::make_shared<ByAddress>(kTotal);
  std::vector<std::unique_ptr<ByAddress::Hold>> held;
  std::vector<size_t> got;
  for (int a = 2; a < 6; ++a) {
    got.push_back(0);
    for (size_t i = 0; i < kTotal; ++i) {
      auto h = ByAddress::Take(share, "127.0.0." + std::to_string(a) + ":" + std::to_string(1000 + i));
      if (!h) continue;
      ++got.back();
      held.push_back(std::move(h));
    }
  }
  EXPECT_EQ(got[0], kTotal / 2) << "an address holds at most half";
  EXPECT_LT(held.size(), kTotal);
  EXPECT_NE(ByAddress::Take(share, "127.0.0.6:1"), nullptr);
  EXPECT_NE(ByAddress::Take(share, "[::1]:1"), nullptr);
  // The last hold kept belongs to the last address in the loop, so dropping it makes room for that
  // same address.
  held.pop_back();  // 127.0.0.5's one goes
  EXPECT_NE(ByAddress::Take(share, "127.0.0.5:9"), nullptr);
}

}  // namespace
}  // namespace unicorv::base::http
