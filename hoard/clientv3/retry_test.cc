/*
 * Tests the error mapping that retries rely on, the back-off, both retry policies and the contexts
 * that end them. Calls are lambdas that fail a set number of times or for ever, and counters show
 * how often a policy called, paused, waited or refreshed. Pauses are replaced by lambdas or kept
 * to about a millisecond, so the tests run fast. Where a call fails for ever, only the ending
 * under test stops the loop, and a broken one would hang the test.
 */
#include "hoard/clientv3/retry.h"

#include <gtest/gtest.h>

#include "hoard/clientv3/errors.h"
#include "hoard/hoardserver/api/v3rpc/rpctypes/error.h"

namespace unicorv::hoard::clientv3 {
namespace {

namespace rpctypes = hoardserver::api::v3rpc::rpctypes;
using std::chrono::milliseconds;

// Each row goes through both functions: `out` is what ToErr must return and `halt` what IsHaltErr
// must say for the same input and context.
TEST(ErrorMapping, ToErrAndIsHaltErr) {
  Context live;
  auto [ended, cancel] = Context::WithCancel(Context());
  // Cancelled before the table is built, so rows that use `ended` see a context that is already
  // over.
  cancel();
  struct Case {
    const char* name;
    const Context* ctx;
    base::Status in, out;
    bool halt;
  } cases[] = {
      {"store error keeps its type", &live,
       FromGrpc(grpc::Status(grpc::StatusCode::UNAVAILABLE, "hoardserver: no leader")), rpctypes::ErrGRPCNoLeader(),
       false},
      {"store error with context", &live, rpctypes::ErrGRPCNoLeader().WithContext("range"),
       rpctypes::ErrGRPCNoLeader().WithContext("range"), false},
      {"only the text of a store error", &live, base::Status(base::Code::kUnavailable, "hoardserver: no leader"),
       ErrNoEndpoints(), false},
      {"connection Unavailable", &live, base::Unavailable("connection refused"), ErrNoEndpoints(),
       false},
      {"Internal repeats", &live, base::Internal("boom"), base::Internal("boom"), false},
      {"closing connection", &live, base::FailedPrecondition("x"), ErrConnClosing(), true},
      {"cancel with live ctx", &live, base::Cancelled("rst"), base::Cancelled("rst"), true},
      {"cancel with ended ctx", &ended, base::Cancelled("rst"),
       base::Cancelled("context canceled"), true},
      {"ended ctx halts anyway", &ended, base::Unavailable("x"), ErrNoEndpoints(), true},
      {"unknown halts", &live, base::UnknownError("odd"), base::UnknownError("odd"), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToErr(*c.ctx, c.in), c.out) << c.name;
    EXPECT_EQ(IsHaltErr(*c.ctx, c.in), c.halt) << c.name;
  }
  EXPECT_TRUE(ToErr(live, base::OkStatus()).ok());
}

TEST(BackoffTest, GrowsWithJitterAndStaysCapped) {
  Backoff b(milliseconds(10), milliseconds(200), 42);
  for (int attempt = 0; attempt < 20; ++attempt) {
    // The same doubling as in Delay: attempt 0 gives 10, attempt 4 gives 160, and from attempt 5
    // on, where 320 would follow, the cap of 200 holds. The delay must lie in the upper half, so 5
    // to 10 for attempt 0.
    int64_t ceiling = std::min<int64_t>(10LL << std::min(attempt, 20), 200);
    auto d = b.Delay(attempt).count();
    EXPECT_GE(d, ceiling / 2) << attempt;
    EXPECT_LE(d, ceiling) << attempt;
  }
  // Jitter: many draws at the cap are not all the same.
  std::set<int64_t> seen;
  // Attempt 30 is far past the cap, so each draw comes from 100 to 200. The fixed seed makes the
  // outcome repeatable.
  for (int i = 0; i < 20; ++i) seen.insert(b.Delay(30).count());
  EXPECT_GT(seen.size(), 1u);
}

TEST(PlainPolicy, PausesItsBackOffEvenOnAReadyConnection) {
  // The connection reports ready at once, as it does when the store behind
  // it keeps answering Unavailable: every repeat must still wait its delay.
  const milliseconds base(10), cap(40);
  std::vector<milliseconds> pauses;
  int ready_waits = 0;
  auto policy = NewRetryPolicy(
      Context(), [&](const Context&, milliseconds) { ++ready_waits; },
      std::make_shared<Backoff>(base, cap, 7), [&](const Context&, milliseconds d) {
        // Records the delay and returns false, meaning that the context has not ended, without
        // sleeping.
        pauses.push_back(d);
        return false;
      });
  const int refusals = 6;
  int n = 0;
  base::Status s = policy(Context(), [&](const Context&) {
    // The first six attempts fail and the seventh succeeds.
    return ++n <= refusals ? base::Unavailable("no address") : base::OkStatus();
  });
  EXPECT_TRUE(s.ok());
  EXPECT_EQ(n, refusals + 1);
  // Every refusal leads to one wait for readiness, and the final success to none.
  EXPECT_EQ(ready_waits, refusals);
  // The delays of a back-off with the same seed: growing, capped, jittered.
  Backoff same(base, cap, 7);
  ASSERT_EQ(pauses.size(), static_cast<size_t>(refusals));
  // Each draw advances the generator, so the delays must be asked for in the policy's own order.
  // The ceilings are 10, 20 and then 40 for the rest.
  for (int i = 0; i < refusals; ++i) EXPECT_EQ(pauses[i], same.Delay(i)) << i;

  // Two ways to be refused a repeat: the first error has the code Unavailable but comes from the
  // store, the second has another code.
  for (base::Status once : {base::Status(rpctypes::ErrGRPCNoLeader()), base::Internal("x")}) {
    n = 0;
    pauses.clear();
    EXPECT_EQ(policy(Context(), [&](const Context&) { ++n; return once; }), once);
    EXPECT_EQ(n, 1) << once.ToString();
    EXPECT_TRUE(pauses.empty());
  }
}

TEST(PlainPolicy, EndsWithTheClientContext) {
  auto [client, close] = Context::WithCancel(Context());
  // The wait for readiness closes the client, so the policy finds it ended right after the first
  // attempt. The call's own context stays live, so the error returned is the client's.
  auto policy = NewRetryPolicy(
      client, [&close = close](const Context&, milliseconds) { close(); },
      std::make_shared<Backoff>(milliseconds(1), milliseconds(1), 1));
  base::Status s = policy(Context(), [](const Context&) { return base::Unavailable("down"); });
  EXPECT_EQ(s, base::Cancelled("context canceled"));

  // Closed during the pause: no wait for readiness follows.
  auto [client2, close2] = Context::WithCancel(Context());
  bool waited_ready = false;
  auto paused = NewRetryPolicy(
      client2, [&](const Context&, milliseconds) { waited_ready = true; },
      std::make_shared<Backoff>(milliseconds(1), milliseconds(1), 1),
      [&close2 = close2](const Context& ctx, milliseconds) {
        close2();
        // The context given to the pause is the policy's own, joined from the call and the client.
        // It is done here only if closing the client reaches it.
        return ctx.Done();
      });
  s = paused(Context(), [](const Context&) { return base::Unavailable("down"); });
  EXPECT_EQ(s, base::Cancelled("context canceled"));
  EXPECT_FALSE(waited_ready);
}

// The caller giving up while the store is unreachable ends the repeats with
// the call's own error; the client stays open.
TEST(PlainPolicy, EndsWithTheCallsContext) {
  auto [client, close] = Context::WithCancel(Context());
  auto [call, give_up] = Context::WithCancel(Context());
  int attempts = 0;
  // Here the caller gives up during the wait for readiness, so the loop must stop before a second
  // attempt.
  auto policy = NewRetryPolicy(
      client, [&give_up = give_up](const Context&, milliseconds) { give_up(); },
      std::make_shared<Backoff>(milliseconds(1), milliseconds(1), 1));
  base::Status s = policy(call, [&](const Context&) {
    ++attempts;
    return base::Unavailable("down");
  });
  EXPECT_EQ(s, base::Cancelled("context canceled"));
  EXPECT_EQ(attempts, 1);
  // Endings pass one way: the end of a call must not end the client that other calls share.
  EXPECT_FALSE(client.Done());
  close();
}

TEST(AuthPolicy, RefreshesTokenAndKeepsOriginalErrorWhenRefreshFails) {
  auto backoff = std::make_shared<Backoff>(milliseconds(1), milliseconds(1), 1);
  int refreshes = 0;
  auto policy = NewAuthRetryPolicy(
      [&](const Context&) {
        ++refreshes;
        return base::OkStatus();
      },
      backoff);
  int n = 0;
  base::Status invalid = rpctypes::ErrGRPCInvalidAuthToken();
  // The first attempt is refused, one refresh follows, and the second attempt succeeds.
  EXPECT_TRUE(policy(Context(), [&](const Context&) {
                return ++n == 1 ? invalid : base::OkStatus();
              }).ok());
  EXPECT_EQ(refreshes, 1);

  auto failing = NewAuthRetryPolicy([](const Context&) { return base::Unavailable("x"); }, backoff);
  // The refresh fails with Unavailable, yet the caller must see the refused token.
  EXPECT_EQ(failing(Context(), [&](const Context&) { return invalid; }), invalid);
  // Context added on the way keeps the kind: still refreshed and repeated.
  n = 0;
  refreshes = 0;
  EXPECT_TRUE(policy(Context(), [&](const Context&) {
                return ++n == 1 ? invalid.WithContext("while ranging") : base::OkStatus();
              }).ok());
  EXPECT_EQ(refreshes, 1);
  // Other errors pass untouched and fetch nothing, also one that only shares
  // the text.
  refreshes = 0;
  base::Status look_alike(base::Code::kUnauthenticated, invalid.message());
  EXPECT_EQ(policy(Context(), [&](const Context&) { return look_alike; }), look_alike);
  // A lost connection is not this policy's concern; repeating it is left to the plain policy.
  EXPECT_EQ(policy(Context(), [](const Context&) { return base::Unavailable("x"); }),
            base::Unavailable("x"));
  EXPECT_EQ(refreshes, 0);
}

TEST(ContextTest, ChildrenEndWithParentAndDeadline) {
  auto [parent, cancel] = Context::WithCancel(Context());
  auto [child, unused] = Context::WithCancel(parent);
  EXPECT_FALSE(child.Done());
  cancel();
  // Only the parent was cancelled, so this error must have come down from it.
  EXPECT_EQ(child.Err(), base::Cancelled("context canceled"));
  auto [timed, stop] = Context::WithTimeout(Context(), milliseconds(1));
  // Blocks until the deadline ends the context. stop() is called only after the check, since an
  // earlier cancel could end the context with a different error.
  timed.Wait();
  EXPECT_EQ(timed.Err(), base::DeadlineExceeded("context deadline exceeded"));
  stop();
}

}  // namespace
}  // namespace unicorv::hoard::clientv3
