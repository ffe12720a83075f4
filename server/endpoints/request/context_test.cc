#include "server/endpoints/request/context.h"

#include <gtest/gtest.h>

#include <chrono>

namespace unicorv::server::endpoints::request {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, ValuesAreInheritedAndParentsStayUntouched) {
  Context bg;
  Context a = WithNamespace(bg, "default");
  Context b = WithUser(a, authentication::user::MakeInfo("alice", "1", std::vector<std::string>{"g"}));
  EXPECT_FALSE(bg.Namespace());
  EXPECT_EQ(NamespaceValue(bg), "");
  EXPECT_FALSE(a.User());
  EXPECT_EQ(NamespaceValue(b), "default");
  ASSERT_TRUE(b.User());
  EXPECT_EQ(b.User()->GetName(), "alice");
  EXPECT_FALSE(b.AuditEvent());
  EXPECT_FALSE(b.Done().stop_possible());
  EXPECT_TRUE(b.Err().ok());
}

TEST(ContextTest, CancelEndsChildrenNotParents) {
  auto [parent, cancel_parent] = WithCancel(Context());
  auto [child, cancel_child] = WithCancel(WithNamespace(parent, "ns"));
  cancel_child();
  EXPECT_TRUE(child.Done().stop_requested());
  EXPECT_TRUE(base::Is(child.Err(), kCanceled));
  EXPECT_FALSE(parent.Done().stop_requested());

  auto [other, cancel_other] = WithCancel(parent);
  Context grandchild = WithNamespace(other, "x");
  cancel_parent();
  EXPECT_TRUE(grandchild.Done().stop_requested());
  EXPECT_TRUE(base::Is(grandchild.Err(), kCanceled));
  // A child made after the parent ended is born ended.
  auto [late, cancel_late] = WithCancel(parent);
  EXPECT_TRUE(late.Done().stop_requested());
}

TEST(ContextTest, DeadlineExpiresOnItsClockAndTheEarlierOneHolds) {
  base::clock::FakeClock clock;
  auto [outer, cancel_outer] = WithTimeout(Context(), 10s, &clock);
  auto [inner, cancel_inner] = WithTimeout(outer, 60s);  // the parent's clock and deadline
  EXPECT_EQ(inner.Deadline(), outer.Deadline());
  clock.Step(9s);
  EXPECT_TRUE(inner.Err().ok());
  clock.Step(1s);
  EXPECT_TRUE(base::Is(outer.Err(), kDeadlineExceeded));
  EXPECT_TRUE(base::Is(inner.Err(), kDeadlineExceeded));
  // Cancelling after expiry keeps the first reason.
  cancel_inner();
  EXPECT_TRUE(base::Is(inner.Err(), kDeadlineExceeded));

  auto [past, cancel_past] = WithDeadline(Context(), clock.SteadyNow() - 1s, &clock);
  EXPECT_TRUE(base::Is(past.Err(), kDeadlineExceeded));
}

TEST(ContextTest, StopTokenEndsTheChild) {
  std::stop_source gone;
  Context c = WithStop(WithNamespace(Context(), "a"), gone.get_token());
  EXPECT_TRUE(c.Err().ok());
  gone.request_stop();
  EXPECT_TRUE(base::Is(c.Err(), kCanceled));
  EXPECT_EQ(NamespaceValue(c), "a");
}

}  // namespace
}  // namespace unicorv::server::endpoints::request
