/*
 * Covers token stems, index parsing and the expiry keeper. The keeper tests use a hand-moved
 * clock, so minutes of expiry pass without waiting.
 */
#include "base/mutex.h"
#include "hoard/auth/simple_token.h"

#include <gtest/gtest.h>

#include <set>

namespace unicorv::hoard::auth {
namespace {

TEST(SimpleTokenTest, StemIsSixteenLetters) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; i++) {
    auto s = GenSimpleTokenStem();
    ASSERT_TRUE(s.ok());
    ASSERT_EQ(s->size(), kSimpleTokenStemLength);
    for (char c : *s) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) << *s;
    seen.insert(*s);
  }
  // With 52 letters in 16 places, a repeat among 50 stems is practically impossible unless the
  // generator is broken.
  EXPECT_EQ(seen.size(), 50u);
}

TEST(SimpleTokenTest, ParseIndex) {
  struct Case {
    const char* token;
    std::optional<uint64_t> index;
  } cases[] = {
      {"abc.12", 12},
      {"abc.+7", 7},
      {"abc.-1", UINT64_MAX},
      {"abc.0", 0},
      {"abc", std::nullopt},
      {"a.b.1", std::nullopt},
      {"abc.", std::nullopt},
      {"abc.x1", std::nullopt},
      {"abc.1x", std::nullopt},
      {"abc.+-1", std::nullopt},
      {"abc.99999999999999999999", std::nullopt},
  };
  // "abc.-1" wraps to the largest 64-bit value, while the twenty nines pass the digit check and
  // fail on range.
  for (const auto& c : cases) EXPECT_EQ(ParseSimpleTokenIndex(c.token), c.index) << c.token;
}

TEST(SimpleTokenTTLKeeperTest, ExpiresUnusedAndKeepsRenewed) {
  auto now = std::chrono::steady_clock::time_point{};
  std::vector<std::string> deleted;
  SimpleTokenTTLKeeper k([&](const std::string& t) { deleted.push_back(t); }, [&] { return now; }, false);
  {
    base::MutexLock l(k.mu());
    k.AddLocked("idle");
    k.AddLocked("busy");
    k.ResetLocked("unknown");  // a reset never adds
  }
  now += std::chrono::seconds(200);
  {
    base::MutexLock l(k.mu());
    k.ResetLocked("busy");
  }
  // The clock is now at 301: "idle" expired at 300, while "busy", renewed at 200, lasts until 500
  // and goes in the sweep at 501.
  now += std::chrono::seconds(101);
  k.SweepForTest();
  EXPECT_EQ(deleted, std::vector<std::string>{"idle"});
  now += std::chrono::seconds(200);
  k.SweepForTest();
  EXPECT_EQ(deleted, (std::vector<std::string>{"idle", "busy"}));
}

TEST(SimpleTokenTTLKeeperTest, StopEndsThreadAndForgets) {
  int calls = 0;
  auto now = std::chrono::steady_clock::time_point{};
  SimpleTokenTTLKeeper k([&](const std::string&) { calls++; }, [&] { return now; }, true);
  {
    base::MutexLock l(k.mu());
    k.AddLocked("t");
  }
  // Stopped before the clock moves, as the thread may read now until it is joined.
  k.Stop();
  now += std::chrono::hours(1);
  k.SweepForTest();
  // Stop drops tokens without calling the deleter, so even an hour later nothing is reported.
  EXPECT_EQ(calls, 0);
  k.Stop();
}

}  // namespace
}  // namespace unicorv::hoard::auth
