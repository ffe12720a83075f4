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
      {"the reserved callers queuing within their part leave the small room to the others",
       concat({many("big", 4, 8, false, 8), {{"e", 8, false, 5}, {"admin", 16, true, 16}}, many("one", 11, 1, false, 1),
               {{"twelfth", 1, false, 0}}})},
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

// Work handed back (an answer made later going on) is never refused, however
// full the lines, and takes its turn in its caller's line; it takes no room
// of the others', which stay as full as they were.
TEST(HandlerLinesTest, WorkHandedBackPassesEveryBoundAndTakesNobodysRoom) {
  Held held;
  HandlerLines lines(held.pool(), {.max_queue = 4});
  size_t handed = 0;
  ASSERT_TRUE(lines.TrySubmit("a", false, [&] {
    HandlerLines::Caller c = HandlerLines::Current();
    EXPECT_TRUE(lines.TrySubmit("b", false, held.Note("b4")));
    EXPECT_FALSE(lines.TrySubmit("c", false, held.Note("c1"))) << "the lines were not full";
    for (const char* name : {"a2", "a3"}) {
      const bool taken = HandlerLines::Again(c, held.Note(name));
      EXPECT_TRUE(taken) << name << " refused: it would run on a loop";
      handed += taken ? 1 : 0;
    }
    EXPECT_EQ(lines.queued(), 4u);
    EXPECT_EQ(lines.queued_by("a"), handed);
    EXPECT_FALSE(lines.TrySubmit("c", false, held.Note("c1")));
    held.Note("a1")();  // last: what it left runs after it anyway
  }));
  for (const char* name : {"b1", "b2", "b3"}) ASSERT_TRUE(lines.TrySubmit("b", false, held.Note(name)));
  held.AwaitRan(1);
  held.AwaitRan(5 + handed);
  EXPECT_EQ(held.Drain(), (std::vector<std::string>{"a1", "b1", "a2", "b2", "a3", "b3", "b4"}));
  EXPECT_EQ(lines.queued(), 0u);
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
    bool vouched;               // "abc" known, when there is a set of known tokens
    std::string want;
  };
  ConnInfo verified{.remote_addr = "127.0.0.1:4000", .peer_cert_common_names = {"alice"}, .peer_cert_verified = true};
  ConnInfo unverified{.remote_addr = "127.0.0.1:4000", .peer_cert_common_names = {"alice"}};
  ConnInfo v4{.remote_addr = "10.0.0.2:4000"};
  ConnInfo v6{.remote_addr = "[::1]:4000"};
  const std::string token_key = "t:" + std::to_string(std::hash<std::string_view>{}("abc"));
  const std::vector<Case> cases = {
      {"a verified certificate, over a token", verified, "Bearer abc", true, "c:alice"},
      {"an unverified certificate is not believed", unverified, "Bearer abc", true, token_key},
      {"a known token", v4, "Bearer abc", true, token_key},
      {"a known token of another scheme's case", v4, "bearer abc", true, token_key},
      {"a token not known is its address's", v4, "Bearer abc", false, "a:10.0.0.2"},
      {"an unverified certificate and a token not known", unverified, "Bearer abc", false, "a:127.0.0.1"},
      {"basic credentials are the address's", v4, "Basic YTpi", true, "a:10.0.0.2"},
      {"nothing but the address, whatever its port", v4, nullptr, true, "a:10.0.0.2"},
      {"an IPv6 address", v6, nullptr, true, "a:[::1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bh::fields head;
    if (c.authorization) head.set(bh::field::authorization, c.authorization);
    KnownTokens known;
    if (c.vouched) known.Vouch("abc");
    EXPECT_EQ(HandlerKey(c.conn, head, &known), c.want);
    // Without a set every token is taken at its word.
    if (c.vouched) {
      EXPECT_EQ(HandlerKey(c.conn, head), c.want);
    }
  }
  bh::fields other;
  other.set(bh::field::authorization, "Bearer abd");
  EXPECT_NE(HandlerKey(v4, other), token_key);
}

TEST(KnownTokensTest, HoldsTheLatestUpToItsCap) {
  KnownTokens known(2);
  known.Vouch("a");
  known.Vouch("b");
  known.Vouch("a");  // known already: no newer for it
  EXPECT_TRUE(known.Known("a"));
  EXPECT_TRUE(known.Known("b"));
  EXPECT_FALSE(known.Known("c"));
  known.Vouch("c");
  EXPECT_FALSE(known.Known("a"));
  EXPECT_TRUE(known.Known("b"));
  EXPECT_TRUE(known.Known("c"));
}

TEST(HandlerLinesTest, ATokenNotKnownWaitsInItsAddressLine) {
  // Fresh tokens from one address fill that address's line, not a line
  // each: past its share they are refused, while a known token, and a
  // reserved caller's however new, are callers of their own.
  Held held;
  auto known = std::make_shared<KnownTokens>();
  known->Vouch("user");
  auto with = [](std::string token) {
    bh::fields head;
    head.set(bh::field::authorization, "Bearer " + token);
    return head;
  };
  auto reserved = [](const ConnInfo&, const bh::fields& head) {
    return head[bh::field::authorization] == "Bearer loopback";
  };
  HandlerLines lines(held.pool(), {.max_queue = 64, .per_key = 8, .reserve = 16}, reserved, known);
  ConnInfo conn{.remote_addr = "10.0.0.2:4000"};
  size_t taken = 0;
  for (int i = 0; i < 40; ++i) {
    taken += lines.TrySubmitFor(conn, with("fresh-" + std::to_string(i)), held.Note("fresh")) ? 1 : 0;
  }
  EXPECT_EQ(taken, 8u);
  EXPECT_EQ(lines.queued_by("a:10.0.0.2"), 8u);
  EXPECT_TRUE(lines.TrySubmitFor(conn, with("user"), held.Note("user")));
  EXPECT_TRUE(lines.TrySubmitFor(conn, with("loopback"), held.Note("loopback")));
  const auto line_of = [](std::string_view token) { return "t:" + std::to_string(std::hash<std::string_view>{}(token)); };
  EXPECT_EQ(lines.queued_by(line_of("user")), 1u);
  EXPECT_EQ(lines.queued_by(line_of("loopback")), 1u);
  EXPECT_EQ(lines.queued_by("a:10.0.0.2"), 8u);
  EXPECT_EQ(held.Drain().size(), 10u);
}

}  // namespace
}  // namespace unicorv::base::http
