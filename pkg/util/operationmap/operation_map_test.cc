/*
 * Checks the map through its public calls with real operation threads, and the back-off record and
 * text functions directly. A FakeClock advanced by Step makes the waits exact without sleeping.
 * Where an entry is expected to stay backing off, the tests use WaitForCompletion, because Wait
 * returns only once the map is empty.
 */
#include "pkg/util/operationmap/operation_map.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/stop.h"
#include "machinery/util/runtime/runtime.h"

namespace unicorv::pkg::util::operationmap {
namespace {

using exponentialbackoff::FormatDuration;
using exponentialbackoff::FormatTime;
using exponentialbackoff::IsExponentialBackoff;
using machinery::util::clock::FakeClock;
using machinery::util::clock::Time;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The first operation blocks on release, so its entry is certainly pending while the second Run is
// tried.
TEST(OperationMapTest, SecondRunWhileExecutingIsRefused) {
  auto m = NewOperationMap(false);
  base::Notification release, second_ran;
  ASSERT_TRUE(m->Run("vol-1", [&] {
                 release.Wait();
                 return base::OkStatus();
               }).ok());
  EXPECT_TRUE(m->IsOperationPending("vol-1"));
  base::Status s = m->Run("vol-1", [&] {
    second_ran.Notify();
    return base::OkStatus();
  });
  EXPECT_TRUE(IsAlreadyExists(s));
  EXPECT_FALSE(IsAlreadyExists(base::AlreadyExists(s.message()))) << "recognised by kind, not text";
  EXPECT_EQ(s.message(),
            "Failed to create operation with name \"vol-1\". An operation with that name is already executing.");
  ASSERT_TRUE(m->Run("vol-2", [] { return base::OkStatus(); }).ok()) << "other names run alongside";
  release.Notify();
  m->Wait();
  // Wait has seen the map empty, so no operation can still be about to run and the negative result
  // is final.
  EXPECT_FALSE(second_ran.HasBeenNotified());
  EXPECT_FALSE(m->IsOperationPending("vol-1"));
}

TEST(OperationMapTest, WithoutBackoffAFailureCanRerunAtOnce) {
  auto m = NewOperationMap(false);
  ASSERT_TRUE(m->Run("op", [] { return base::Internal("boom"); }).ok());
  m->Wait();  // the failed entry is removed
  EXPECT_TRUE(m->Run("op", [] { return base::OkStatus(); }).ok());
  m->Wait();
}

TEST(OperationMapTest, BackoffGrowsFromHalfASecondToTheCap) {
  FakeClock clk;
  auto m = NewOperationMap(true, clk);
  std::vector<std::string> waits;
  for (int i = 0; i < 10; ++i) {
    base::Status run = m->Run("op", [] { return base::Internal("boom"); });
    ASSERT_TRUE(run.ok()) << i << ": " << run.message();
    m->WaitForCompletion();  // returns while the entry backs off
    EXPECT_FALSE(m->IsOperationPending("op"));
    // A refused Run does not call Update, so this probe leaves the wait as it is.
    base::Status refused = m->Run("op", [] { return base::OkStatus(); });
    ASSERT_TRUE(IsExponentialBackoff(refused)) << refused.message();
    // The message's "(wait)" names the current wait.
    size_t open = refused.message().rfind('(');
    // Takes what lies between the last "(" and the next ")", so "(500ms)" gives "500ms". That
    // works because the error text "boom" has no parenthesis of its own.
    waits.push_back(refused.message().substr(open + 1, refused.message().find(')', open) - open - 1));
    // One second over the 122 s cap, so the next round's first Run is accepted whatever wait was
    // reached.
    clk.Step(seconds(123));
  }
  EXPECT_EQ(waits, (std::vector<std::string>{"500ms", "1s", "2s", "4s", "8s", "16s", "32s", "1m4s", "2m2s", "2m2s"}));

  // Exactly the wait is not enough; more than it is.
  auto n = NewOperationMap(true, clk);
  ASSERT_TRUE(n->Run("x", [] { return base::Internal("e"); }).ok());
  n->WaitForCompletion();
  clk.Step(milliseconds(500));
  EXPECT_TRUE(IsExponentialBackoff(n->Run("x", [] { return base::OkStatus(); })));
  clk.Step(milliseconds(1));
  ASSERT_TRUE(n->Run("x", [] { return base::OkStatus(); }).ok());
  n->Wait();  // success removes the entry
}

TEST(OperationMapTest, BackoffErrorText) {
  // 1500000000 s after the epoch is 2017-07-14 02:40:00 UTC. The clock is not stepped, so the
  // limit in the message is that time plus 500 ms.
  FakeClock clk(Time(seconds(1500000000)));
  auto m = NewOperationMap(true, clk);
  ASSERT_TRUE(m->Run("op", [] { return base::Internal("disk \"d\" busy"); }).ok());
  m->WaitForCompletion();
  EXPECT_EQ(m->Run("op", [] { return base::OkStatus(); }).message(),
            "Failed to create operation with name \"op\". An operation with that name failed at 2017-07-14 "
            "02:40:00 +0000 UTC. No retries permitted until 2017-07-14 02:40:00.5 +0000 UTC (500ms). Last error: "
            "\"disk \\\"d\\\" busy\".");
}

// The record's own texts, which the volume reconcilers log and return: the
// wait after two failures and the last error as it was given.
TEST(ExponentialBackoffTest, RecordTexts) {
  FakeClock clk(Time(seconds(1500000000)));
  exponentialbackoff::ExponentialBackoff b;
  EXPECT_TRUE(b.SafeToRetry("pv-1", clk).ok()) << "a record that never failed";
  b.Update(base::Internal("first"), clk);
  // The failures fall at 02:40:00 and 02:40:01. The second doubles 500 ms to 1 s, hence the limit
  // of 02:40:02 in both texts.
  clk.Step(seconds(1));
  b.Update(base::Internal("mount \"m\" failed"), clk);
  EXPECT_EQ(b.GenerateNoRetriesPermittedMsg("pv-1"),
            "Operation for \"pv-1\" failed. No retries permitted until 2017-07-14 02:40:02 +0000 UTC "
            "(durationBeforeRetry 1s). Error: mount \"m\" failed");
  base::Status refused = b.SafeToRetry("pv-1", clk);
  EXPECT_TRUE(IsExponentialBackoff(refused));
  EXPECT_FALSE(IsAlreadyExists(refused));
  EXPECT_EQ(refused.message(),
            "Failed to create operation with name \"pv-1\". An operation with that name failed at 2017-07-14 "
            "02:40:01 +0000 UTC. No retries permitted until 2017-07-14 02:40:02 +0000 UTC (1s). Last error: "
            "\"mount \\\"m\\\" failed\".");
}

TEST(OperationMapTest, APanicInsideTheOperationCountsAsItsFailure) {
  FakeClock clk;
  auto m = NewOperationMap(true, clk);
  // RecoverFromPanic turns the exception into an error status, which Complete then handles like a
  // returned failure.
  ASSERT_TRUE(m->Run("op", []() -> base::Status { throw std::runtime_error("bad"); }).ok());
  m->WaitForCompletion();
  EXPECT_TRUE(IsExponentialBackoff(m->Run("op", [] { return base::OkStatus(); })));
}

TEST(OperationMapTest, WaitForCompletionReturnsOnceTheRunningOperationsEnded) {
  auto m = NewOperationMap(true);
  m->WaitForCompletion();  // nothing ran: at once
  // A plain bool is enough: the operation writes it before Complete takes mu_, and
  // WaitForCompletion sees the entry gone under the same mutex, which orders the write before the
  // read.
  bool done = false;  // written on the operation's thread, read after the wait
  ASSERT_TRUE(m->Run("op", [&] {
                 done = true;
                 return base::OkStatus();
               }).ok());
  m->WaitForCompletion();
  EXPECT_TRUE(done) << "returned while the operation still ran";
  EXPECT_FALSE(m->IsOperationPending("op"));
  m->Wait();  // its success removed the entry
}

// A map destroyed as soon as its operations have completed leaves no thread
// behind that still touches it or holds what an operation captured.
TEST(OperationMapTest, DestructionWaitsForEveryOperationThread) {
  // Each operation captures a copy, so use_count is back at 1 only when every thread has dropped
  // its function.
  auto held = std::make_shared<int>(0);
  for (int round = 0; round < 50; ++round) {
    // Rounds 0 to 3 already cover the four cases: back-off on with failure, off with success, on
    // with success, off with failure.
    auto m = NewOperationMap(round % 2 == 0);
    for (const char* name : {"a", "b", "c"}) {
      ASSERT_TRUE(m->Run(name, [held, round] {
                     return round % 3 == 0 ? base::Unavailable("failed") : base::OkStatus();
                   }).ok());
    }
    // No wait comes first: the destructor itself has to let running operations end and join their
    // threads, also with failed entries still backing off.
    m.reset();
    EXPECT_EQ(held.use_count(), 1) << "an operation's thread outlived its map in round " << round;
  }
}

TEST(DurationTextTest, Forms) {
  EXPECT_EQ(FormatDuration(milliseconds(500)), "500ms");
  EXPECT_EQ(FormatDuration(seconds(122)), "2m2s");
  EXPECT_EQ(FormatDuration(milliseconds(1500)), "1.5s");
  EXPECT_EQ(FormatDuration(seconds(3725)), "1h2m5s");
  EXPECT_EQ(FormatDuration(std::chrono::nanoseconds(0)), "0s");
  // The remainder of 123000000 ns loses its trailing zeros and becomes ".123".
  EXPECT_EQ(FormatTime(Time(std::chrono::nanoseconds(1500000000123000000))), "2017-07-14 02:40:00.123 +0000 UTC");
}

}  // namespace
}  // namespace unicorv::pkg::util::operationmap
