#include "base/http/handler_lines.h"

#include <gtest/gtest.h>

#include <latch>
#include <map>
#include <string>
#include <vector>

#include "base/http/conn_share.h"
#include "base/mutex.h"

namespace unicorv::base::http {
namespace {

// One pool thread, held by a task of the pool's own until Drain, so that
// what the lines are given waits in them; Drain then runs it all.
class Held {
 public:
  explicit Held(size_t pool_queue = 1 << 20)
      : pool_({.name = "lines-test", .max_threads = 1, .max_queue = pool_queue}) {
    EXPECT_TRUE(pool_.TrySubmit([this] { gate_.wait(); }));
  }
  ~Held() { Drain(); }

  base::WorkerPool& pool() { return pool_; }
  // A task that notes `name` when it runs.
  std::function<void()> Note(std::string name) {
    return [this, name] {
      base::MutexLock l(mu_);
      ran_.push_back(name);
      cv_.NotifyAll();
    };
  }
  // Lets the pool go on, and waits until `n` tasks ran (the pool still
  // takes tasks, as Drain's stop would not).
  void AwaitRan(size_t n) {
    Open();
    base::MutexLock l(mu_);
    cv_.Wait(l, [&]() REQUIRES(mu_) { return ran_.size() >= n; });
  }
  std::vector<std::string> Drain() {
    Open();
    pool_.Stop();
    base::MutexLock l(mu_);
    return ran_;
  }

 private:
  void Open() {
    if (opened_) return;
    opened_ = true;
    gate_.count_down();
  }

  std::latch gate_{1};
  bool opened_ = false;
  base::WorkerPool pool_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<std::string> ran_ GUARDED_BY(mu_);
};

TEST(HandlerLinesTest, CallersAreServedInTurnEachInItsOwnOrder) {
  Held held;
  HandlerLines lines(held.pool(), {});
  const std::vector<std::string> sent = {"a1", "a2", "a3", "a4", "a5", "b1", "b2", "c1"};
  for (const auto& name : sent) ASSERT_TRUE(lines.TrySubmit(name.substr(0, 1), false, held.Note(name)));
  EXPECT_EQ(lines.queued(), sent.size());
  EXPECT_EQ(lines.queued_by("a"), 5u);
  EXPECT_EQ(held.Drain(), (std::vector<std::string>{"a1", "b1", "c1", "a2", "b2", "a3", "a4", "a5"}));
  EXPECT_EQ(lines.queued(), 0u);
}

TEST(HandlerLinesTest, BoundsRefuseOnlyTheCallerPastThem) {
  // 64 in all, 8 a caller, 16 kept for the reserved callers: of the 48 the
  // others share, the last 11 are for a caller queuing one.
  struct Submit {
    std::string who;
    int n;
    bool reserved;
    int want;  // let in
  };
  struct Case {
    const char* name;
    std::vector<Submit> submits;
  };
  auto many = [](const char* prefix, int callers, int n, bool reserved, int want) {
    std::vector<Submit> out;
    for (int i = 0; i < callers; ++i) out.push_back({prefix + std::to_string(i), n, reserved, want});
    return out;
  };
  auto concat = [](std::vector<std::vector<Submit>> parts) {
    std::vector<Submit> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const std::vector<Case> cases = {
      {"a caller past its share", {{"a", 9, false, 8}, {"b", 1, false, 1}}},
      {"callers queuing a lot stop short of the small room",
       concat({many("big", 4, 8, false, 8), {{"e", 8, false, 5}, {"f", 2, false, 1}}})},
      {"eleven callers queuing one fill the small room; the reserved callers' part stays",
       concat({many("big", 4, 8, false, 8), {{"e", 8, false, 5}}, many("one", 11, 1, false, 1),
               {{"twelfth", 1, false, 0}, {"admin", 17, true, 16}}})},
      {"the reserved callers are held to the whole alone", {{"admin", 65, true, 64}, {"a", 1, false, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Held held;
    HandlerLines lines(held.pool(), {.max_queue = 64, .per_key = 8, .reserve = 16});
    int let_in = 0;
    for (const auto& sub : c.submits) {
      int got = 0;
      for (int i = 0; i < sub.n; ++i) got += lines.TrySubmit(sub.who, sub.reserved, held.Note(sub.who)) ? 1 : 0;
      EXPECT_EQ(got, sub.want) << sub.who;
      let_in += got;
    }
    // What was let in runs, and nothing else.
    EXPECT_EQ(held.Drain().size(), static_cast<size_t>(let_in));
  }
}

TEST(HandlerLinesTest, WorkATaskLeavesGoesInItsCallersLine) {
  Held held;
  HandlerLines lines(held.pool(), {});
  HandlerLines::Caller outside = HandlerLines::Current();
  EXPECT_EQ(outside.lines, nullptr);
  EXPECT_FALSE(HandlerLines::Again(outside, held.Note("lost")));
  // a1 leaves a2 for later: it waits behind b's next, as a's next would.
  ASSERT_TRUE(lines.TrySubmit("a", false, [&] {
    HandlerLines::Caller c = HandlerLines::Current();
    EXPECT_EQ(c.lines, &lines);
    EXPECT_EQ(c.key, "a");
    held.Note("a1")();
    EXPECT_TRUE(HandlerLines::Again(c, held.Note("a2")));
  }));
  ASSERT_TRUE(lines.TrySubmit("b", false, held.Note("b1")));
  ASSERT_TRUE(lines.TrySubmit("b", false, held.Note("b2")));
  held.AwaitRan(4);
  EXPECT_EQ(held.Drain(), (std::vector<std::string>{"a1", "b1", "a2", "b2"}));
}

TEST(HandlerLinesTest, ARefusalOfThePoolTakesTheTaskBack) {
  Held held(1);  // the pool queues one task
  HandlerLines lines(held.pool(), {});
  ASSERT_TRUE(lines.TrySubmit("a", false, held.Note("a1")));
  EXPECT_FALSE(lines.TrySubmit("b", false, held.Note("b1")));
  EXPECT_FALSE(lines.TrySubmit("a", false, held.Note("a2")));
  EXPECT_EQ(lines.queued(), 1u);
  EXPECT_EQ(held.Drain(), std::vector<std::string>{"a1"});
}

TEST(HandlerKeyTest, TheCallerAsTheConnectionShowsIt) {
  struct Case {
    const char* name;
    ConnInfo conn;
    const char* authorization;  // null: none
    std::string want;
  };
  ConnInfo verified{.remote_addr = "127.0.0.1:4000", .peer_cert_common_names = {"alice"}, .peer_cert_verified = true};
  ConnInfo unverified{.remote_addr = "127.0.0.1:4000", .peer_cert_common_names = {"alice"}};
  ConnInfo v4{.remote_addr = "10.0.0.2:4000"};
  ConnInfo v6{.remote_addr = "[::1]:4000"};
  const std::string token_key = "t:" + std::to_string(std::hash<std::string_view>{}("abc"));
  const std::vector<Case> cases = {
      {"a verified certificate, over a token", verified, "Bearer abc", "c:alice"},
      {"an unverified certificate is not believed", unverified, "Bearer abc", token_key},
      {"a token", v4, "Bearer abc", token_key},
      {"a token of another scheme's case", v4, "bearer abc", token_key},
      {"basic credentials are the address's", v4, "Basic YTpi", "a:10.0.0.2"},
      {"nothing but the address, whatever its port", v4, nullptr, "a:10.0.0.2"},
      {"an IPv6 address", v6, nullptr, "a:[::1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bh::fields head;
    if (c.authorization) head.set(bh::field::authorization, c.authorization);
    EXPECT_EQ(HandlerKey(c.conn, head), c.want);
  }
  bh::fields other;
  other.set(bh::field::authorization, "Bearer abd");
  EXPECT_NE(HandlerKey(v4, other), token_key);
}

}  // namespace
}  // namespace unicorv::base::http
