#include "hoard/clientv3/lease.h"

#include <gtest/gtest.h>

#include "hoard/clientv3/client.h"
#include "hoard/clientv3/fake_store_test.h"

namespace unicorv::hoard::clientv3 {
namespace {

using testing::FakeStore;

TEST(KeepAliveTest, ListenersLeaveOneByOneAndRevokeClosesTheRest) {
  FakeStore store;
  Config cfg;
  cfg.Endpoints = {store.Endpoint()};
  auto c = Client::New(cfg);
  ASSERT_TRUE(c.ok());
  Lease& lease = (*c)->lease();
  Context ctx;
  auto g = lease.Grant(ctx, 3);
  ASSERT_TRUE(g.ok());

  auto [first_ctx, end_first] = Context::WithCancel(ctx);
  auto [a, err_a] = lease.KeepAlive(first_ctx, g->id());
  auto [b, err_b] = lease.KeepAlive(ctx, g->id());
  ASSERT_TRUE(err_a.ok() && err_b.ok());
  auto ra = a->Next();
  auto rb = b->Next();
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(ra->id(), g->id());
  EXPECT_EQ(rb->ttl(), 3);

  end_first();
  EXPECT_FALSE(a->Next());  // only the first listener's queue ends
  ASSERT_TRUE(b->Next());   // and the lease is still renewed for the second

  ASSERT_TRUE(lease.Revoke(ctx, g->id()).ok());
  // The next renewal is answered with TTL 0: the queue drains, then closes.
  while (b->Next()) {
  }

  (*c)->Close().ok();
  auto [late, halted] = lease.KeepAlive(ctx, g->id());
  EXPECT_FALSE(late->Next());
  EXPECT_EQ(halted.message().rfind("hoardclient: leases keep alive halted: ", 0), 0u)
      << halted.message();
}

TEST(KeepAliveTest, ALeaseOfMoreSecondsThanTheClockHoldsIsKeptAlive) {
  FakeStore store;
  Config cfg;
  cfg.Endpoints = {store.Endpoint()};
  auto c = Client::New(cfg);
  ASSERT_TRUE(c.ok());
  Context ctx;
  for (int64_t ttl : {int64_t{1'000'000'000'000}, std::numeric_limits<int64_t>::max()}) {
    auto g = (*c)->lease().Grant(ctx, ttl);
    ASSERT_TRUE(g.ok());
    auto [ch, err] = (*c)->lease().KeepAlive(ctx, g->id());
    ASSERT_TRUE(err.ok());
    auto r = ch->Next();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ttl(), ttl);
  }
  (*c)->Close().ok();
}

// A keep-alive whose first renewal is never answered is given up once the
// dial timeout and a second have passed; its listener sees the queue close.
TEST(KeepAliveTest, UnansweredFirstRenewalClosesTheQueue) {
  FakeStore store;
  Config cfg;
  cfg.Endpoints = {store.Endpoint()};
  cfg.DialTimeout = std::chrono::milliseconds(100);
  auto c = Client::New(cfg);
  ASSERT_TRUE(c.ok());
  Context ctx;
  auto g = (*c)->lease().Grant(ctx, 60);
  ASSERT_TRUE(g.ok());
  store.silent_keepalives = true;
  auto [ch, err] = (*c)->lease().KeepAlive(ctx, g->id());
  ASSERT_TRUE(err.ok());
  EXPECT_FALSE(ch->Next());
  (*c)->Close().ok();
}

}  // namespace
}  // namespace unicorv::hoard::clientv3
