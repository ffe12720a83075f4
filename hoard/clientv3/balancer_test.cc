#include "hoard/clientv3/balancer.h"

#include <gtest/gtest.h>

#include <future>

#include "hoard/clientv3/client.h"
#include "hoard/clientv3/errors.h"
#include "hoard/clientv3/fake_store_test.h"

namespace unicorv::hoard::clientv3 {
namespace {

using std::chrono::milliseconds;

TEST(BalancerTest, PinFollowsTheAddressesThatAreUp) {
  Balancer b({"http://a:1", "b:2", "https://c:3/x"});
  EXPECT_EQ(b.Addrs(), (std::vector<std::string>{"a:1", "b:2", "c:3"}));
  EXPECT_EQ(b.GetEndpoint("c:3"), "https://c:3/x");
  EXPECT_EQ(b.GetEndpoint("d:4"), "");
  Context ctx;
  EXPECT_EQ(b.Get(ctx, false).status(), ErrNoReadyAddress());

  auto down_b = b.Up("b:2");
  auto down_a = b.Up("a:1");
  EXPECT_EQ(*b.Get(ctx, false), "b:2");  // the first one up
  down_a();
  EXPECT_EQ(*b.Get(ctx, false), "b:2");  // losing another keeps the pin
  down_a = b.Up("a:1");
  down_b();
  EXPECT_EQ(*b.Get(ctx, false), "a:1");  // losing the pinned one moves it
  // A loss reported twice is one loss: the address up again stays up.
  auto down_b2 = b.Up("b:2");
  down_b();
  down_a();
  EXPECT_EQ(*b.Get(ctx, false), "b:2");
  down_b2();
  EXPECT_EQ(b.Get(ctx, false).status(), ErrNoReadyAddress());
  EXPECT_EQ(b.Pinned(), "b:2");  // kept until another comes up
}

TEST(BalancerTest, WaitingPicksWakeOnUpOnCloseAndOnTheirContext) {
  Balancer b({"a:1", "b:2"});
  auto waiting = std::async(std::launch::async, [&] { return b.Get(Context(), true); });
  EXPECT_EQ(waiting.wait_for(milliseconds(50)), std::future_status::timeout);
  auto down = b.Up("b:2");
  EXPECT_EQ(*waiting.get(), "b:2");
  down();

  auto [ctx, cancel] = Context::WithCancel(Context());
  auto ended = std::async(std::launch::async, [&, ctx = ctx] { return b.Get(ctx, true); });
  cancel();
  EXPECT_EQ(ended.get().status(), ctx.Err());

  auto closing = std::async(std::launch::async, [&] { return b.Get(Context(), true); });
  b.Close();
  EXPECT_EQ(closing.get().status(), ErrConnClosing());
  b.Up("a:1");  // ignored once closed
  EXPECT_EQ(b.Get(Context(), false).status(), ErrConnClosing());
  EXPECT_FALSE(b.AnyUp());
  EXPECT_EQ(b.Pinned(), "");
}

TEST(BalancerTest, UpdateAddrsTellsAChangedList) {
  Balancer b({"http://a:1", "http://b:2"});
  EXPECT_FALSE(b.UpdateAddrs({"http://b:2", "http://a:1"}));  // the same endpoints
  EXPECT_TRUE(b.UpdateAddrs({"https://a:1", "http://c:3"}));   // a scheme change counts
  EXPECT_EQ(b.Addrs(), (std::vector<std::string>{"a:1", "c:3"}));
  EXPECT_EQ(b.GetEndpoint("a:1"), "https://a:1");
  EXPECT_TRUE(b.UpdateAddrs({"http://d:4", "https://d:4"}));  // a later duplicate wins
  EXPECT_EQ(b.GetEndpoint("d:4"), "https://d:4");
}

// The client against several fake stores: its calls go to one of them, move
// on when that one goes away, and follow SetEndpoints.
TEST(BalancedClientTest, CallsFollowThePinAndTheEndpointList) {
  auto one = std::make_unique<testing::FakeStore>();
  auto two = std::make_unique<testing::FakeStore>();
  testing::FakeStore three;
  Config cfg;
  cfg.Endpoints = {one->Endpoint(), two->Endpoint()};
  cfg.DialTimeout = std::chrono::seconds(30);
  auto c = Client::New(cfg);
  ASSERT_TRUE(c.ok()) << c.status().ToString();
  Context ctx;
  for (int i = 0; i < 5; ++i) ASSERT_TRUE((*c)->kv().Put(ctx, "k", "v").ok());
  const bool first = one->Calls("Put") == 5;
  EXPECT_EQ(one->Calls("Put") + two->Calls("Put"), 5) << "every call reached exactly one store";
  EXPECT_TRUE(first || two->Calls("Put") == 5) << "calls went to two stores while both were up";

  auto& pinned = first ? one : two;
  auto& other = first ? two : one;
  const int before = other->Calls("Put");
  pinned.reset();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE((*c)->kv().Put(ctx, "k", "v").ok()) << i;
  EXPECT_EQ(other->Calls("Put"), before + 5);

  ASSERT_TRUE((*c)->SetEndpoints({three.Endpoint()}).ok());
  EXPECT_EQ((*c)->Endpoints(), (std::vector<std::string>{three.Endpoint()}));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE((*c)->kv().Put(ctx, "k", "v").ok()) << i;
  EXPECT_EQ(three.Calls("Put"), 5);
  EXPECT_EQ(other->Calls("Put"), before + 5);
  (*c)->balancer().WaitUp(ctx, std::chrono::seconds(30));
  EXPECT_EQ((*c)->balancer().Pinned(), GetHost(three.Endpoint()));

  // An endpoint that cannot be dialled changes nothing.
  EXPECT_FALSE((*c)->SetEndpoints({"ftp://x:1"}).ok());
  EXPECT_EQ((*c)->Endpoints(), (std::vector<std::string>{three.Endpoint()}));
  EXPECT_TRUE((*c)->kv().Put(ctx, "k", "v").ok());
}

}  // namespace
}  // namespace unicorv::hoard::clientv3
