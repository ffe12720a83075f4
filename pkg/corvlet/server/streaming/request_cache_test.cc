/*
 * Checks the request cache's token format, single use, expiry edge and capacity on a fake clock,
 * so that time moves only through Step and the boundaries can be hit exactly.
 */
#include "pkg/corvlet/server/streaming/request_cache.h"

#include <gtest/gtest.h>

#include <set>

namespace unicorv::pkg::corvlet::server::streaming {
namespace {

// The container ID is the mark by which a test can tell which request came back.
rt::ExecRequest Exec(const std::string& id) {
  rt::ExecRequest r;
  r.set_container_id(id);
  return r;
}

TEST(RequestCache, TokensAreEightUrlSafeCharactersAndDistinct) {
  base::clock::FakeClock clock;
  RequestCache c(clock);
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto t = c.Insert(Exec("c"));
    ASSERT_TRUE(t.ok()) << t.status().ToString();
    ASSERT_EQ(t->size(), kTokenLength);
    EXPECT_EQ(t->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << *t;
    // insert reports false for a token seen before, so this is the check for distinct tokens.
    EXPECT_TRUE(seen.insert(*t).second);
  }
}

TEST(RequestCache, ATokenWorksOnceAndUpToItsLifetime) {
  base::clock::FakeClock clock;
  RequestCache c(clock);
  auto once = c.Insert(Exec("a")).value();
  auto r = c.Consume(once);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(std::get<rt::ExecRequest>(*r).container_id(), "a");
  EXPECT_FALSE(c.Consume(once).has_value());

  auto edge = c.Insert(Exec("b")).value();
  // Both tokens are issued at the same fake time, so one can be tried exactly at the expiry and
  // the other a millisecond later.
  auto late = c.Insert(Exec("c")).value();
  clock.Step(kTokenLifetime);
  EXPECT_TRUE(c.Consume(edge).has_value()) << "valid up to and with its expiry";
  clock.Step(std::chrono::milliseconds(1));
  EXPECT_FALSE(c.Consume(late).has_value());
  EXPECT_EQ(c.Size(), 0u) << "an expired token presented is removed";
  EXPECT_FALSE(c.Consume("never-issued").has_value());
}

TEST(RequestCache, AtTheLimitInsertFailsUntilTheOldestExpires) {
  base::clock::FakeClock clock;
  RequestCache c(clock);
  ASSERT_TRUE(c.Insert(Exec("first")).ok());
  // The one second gap gives the first entry an earlier expiry than the other 999.
  clock.Step(std::chrono::seconds(1));
  for (size_t i = 1; i < kTokenLimit; ++i) ASSERT_TRUE(c.Insert(Exec("x")).ok());
  auto over = c.Insert(Exec("over"));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.status().code(), base::Code::kResourceExhausted);
  EXPECT_EQ(over.status().message(), "maximum number of in-flight requests exceeded");
  EXPECT_EQ(c.Size(), kTokenLimit);

  // The clock now reads 61 s from the start: the first entry expired at 60 s, while the rest
  // expire at 61 s and are still valid at that instant. One place is freed and the next Insert
  // fills it.
  clock.Step(kTokenLifetime);  // the first is past its time, the rest not yet
  ASSERT_TRUE(c.Insert(Exec("room")).ok());
  EXPECT_EQ(c.Size(), kTokenLimit);
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::server::streaming
