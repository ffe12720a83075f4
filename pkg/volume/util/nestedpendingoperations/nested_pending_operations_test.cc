#include "pkg/volume/util/nestedpendingoperations/nested_pending_operations.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>

#include "base/clock/clock.h"

namespace unicorv::pkg::volume::util::nestedpendingoperations {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// An operation that runs until released, then returns `result`.
struct Gate {
  std::promise<base::Status> release;
  std::shared_future<base::Status> result{release.get_future().share()};
  std::function<base::Status()> Op() {
    auto f = result;
    return [f] { return f.get(); };
  }
};

// Waits (with a deadline) until the key is no longer pending.
void AwaitDone(NestedPendingOperations& t, const std::string& v, const std::string& p) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (t.IsOperationPending(v, p)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "operation " << v << "/" << p << " never finished";
    std::this_thread::yield();
  }
}

TEST(NestedPendingOperations, NestingRule) {
  NestedPendingOperations t(true);
  Gate whole, pod1;
  ASSERT_TRUE(t.Run("v", "", whole.Op()).ok());
  EXPECT_TRUE(IsAlreadyExists(t.Run("v", "p1", [] { return base::OkStatus(); })));
  auto again = t.Run("v", "", [] { return base::OkStatus(); });
  // The refusal quotes the operation name, as the back-off refusal does.
  EXPECT_EQ(again.message(),
            "Failed to create operation with name \"\\\"v\\\"\". An operation with that name is already "
            "executing.");
  ASSERT_TRUE(t.Run("w", "", [] { return base::OkStatus(); }).ok());
  whole.release.set_value(base::OkStatus());
  AwaitDone(t, "v", "");
  // A bell in the volume's name shows by its name, a code point that does
  // not print by its number.
  Gate odd;
  ASSERT_TRUE(t.Run("v\a\u200b", "", odd.Op()).ok());
  EXPECT_EQ(t.Run("v\a\u200b", "", [] { return base::OkStatus(); }).message(),
            R"(Failed to create operation with name "\"v\\a\\u200b\"". An operation with that name is already executing.)");
  odd.release.set_value(base::OkStatus());
  AwaitDone(t, "v\a\u200b", "");

  ASSERT_TRUE(t.Run("v", "p1", pod1.Op()).ok());
  Gate pod2;
  ASSERT_TRUE(t.Run("v", "p2", pod2.Op()).ok());  // another pod: side by side
  EXPECT_THAT(t.Run("v", "p1", [] { return base::OkStatus(); }).message(),
              HasSubstr(R"x(name "\"v\" (\"p1\")". An operation)x"));
  EXPECT_TRUE(IsAlreadyExists(t.Run("v", "", [] { return base::OkStatus(); })));
  EXPECT_TRUE(t.IsOperationPending("v", "p1"));
  pod1.release.set_value(base::OkStatus());
  pod2.release.set_value(base::OkStatus());
  t.Wait();
  EXPECT_FALSE(t.IsOperationPending("v", "p1"));
}

TEST(NestedPendingOperations, EmptyVolumeNameNeverConflicts) {
  NestedPendingOperations t(true);
  Gate a;
  ASSERT_TRUE(t.Run("", "", a.Op()).ok());
  ASSERT_TRUE(t.Run("", "", [] { return base::Internal("x"); }).ok());
  ASSERT_TRUE(t.Run("", "", [] { return base::OkStatus(); }).ok());
  a.release.set_value(base::OkStatus());
}

TEST(NestedPendingOperations, BackOffDoublesAndSuccessClears) {
  base::clock::FakeClock clk;
  NestedPendingOperations t(true, clk);
  auto fail = [] { return base::Internal("boom"); };
  ASSERT_TRUE(t.Run("v", "p1", fail).ok());
  AwaitDone(t, "v", "p1");
  EXPECT_FALSE(t.IsOperationPending("v", "p1"));  // failed, waiting: not pending
  auto refused = t.Run("v", "p1", fail);
  EXPECT_TRUE(IsExponentialBackoff(refused));
  EXPECT_THAT(refused.message(), HasSubstr("No retries permitted until"));
  clk.Step(500ms);
  EXPECT_TRUE(IsExponentialBackoff(t.Run("v", "p1", fail)));  // equal to the wait: still refused
  clk.Step(1ms);
  ASSERT_TRUE(t.Run("v", "p1", fail).ok());  // second failure: 1 s
  AwaitDone(t, "v", "p1");
  clk.Step(900ms);
  EXPECT_TRUE(IsExponentialBackoff(t.Run("v", "p1", fail)));
  clk.Step(101ms + 1ms);
  // A whole-volume run takes the failed pod entry over with its record.
  ASSERT_TRUE(t.Run("v", "", fail).ok());
  AwaitDone(t, "v", "");
  clk.Step(1900ms);
  EXPECT_TRUE(IsExponentialBackoff(t.Run("v", "", fail)));  // now 2 s
  clk.Step(101ms + 1ms);
  ASSERT_TRUE(t.Run("v", "", [] { return base::OkStatus(); }).ok());
  t.Wait();  // success removed the entry
  ASSERT_TRUE(t.Run("v", "", fail).ok());
  AwaitDone(t, "v", "");
  clk.Step(501ms);
  EXPECT_TRUE(t.Run("v", "", [] { return base::OkStatus(); }).ok());  // back at 500 ms
  t.Wait();
}

// A failed entry whose wait is over, ahead of a running one, does not let
// a conflicting start run beside the running one.
TEST(NestedPendingOperations, ARunningEntryBehindAFailedOneStillRefuses) {
  base::clock::FakeClock clk;
  NestedPendingOperations t(true, clk);
  ASSERT_TRUE(t.Run("v", "p1", [] { return base::Internal("boom"); }).ok());
  AwaitDone(t, "v", "p1");
  clk.Step(501ms);
  Gate pod2;
  ASSERT_TRUE(t.Run("v", "p2", pod2.Op()).ok());
  EXPECT_TRUE(IsAlreadyExists(t.Run("v", "", [] { return base::OkStatus(); })));
  pod2.release.set_value(base::OkStatus());
  AwaitDone(t, "v", "p2");
  EXPECT_TRUE(t.Run("v", "", [] { return base::OkStatus(); }).ok());  // now it takes the failed entry over
  t.Wait();
}

TEST(NestedPendingOperations, WithoutBackOffAFailureLeavesNoEntry) {
  NestedPendingOperations t(false);
  ASSERT_TRUE(t.Run("v", "", [] { return base::Internal("boom"); }).ok());
  t.Wait();
  EXPECT_TRUE(t.Run("v", "", [] { return base::OkStatus(); }).ok());
  t.Wait();
}

TEST(NestedPendingOperations, AFaultIsAFailure) {
  base::clock::FakeClock clk;
  NestedPendingOperations t(true, clk);
  ASSERT_TRUE(t.Run("v", "", []() -> base::Status { throw std::runtime_error("fault"); }).ok());
  AwaitDone(t, "v", "");
  EXPECT_TRUE(IsExponentialBackoff(t.Run("v", "", [] { return base::OkStatus(); })));
}

}  // namespace
}  // namespace unicorv::pkg::volume::util::nestedpendingoperations
