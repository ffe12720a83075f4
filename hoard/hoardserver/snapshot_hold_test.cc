/*
 * Runs the hold's job on a real thread against a fake clock, so the 30 s after delivery pass by
 * stepping the clock. Each case ends the job in its own way, joins the thread and then reads Held.
 * A second test overlaps two snapshots, and a third checks where the log is compacted.
 */
#include "hoard/hoardserver/snapshot_hold.h"

#include <gtest/gtest.h>

#include <thread>

#include "hoard/hoardserver/stages.h"
#include "hoard/pkg/ioutil/ioutil.h"

namespace unicorv::hoard::hoardserver {
namespace {

std::unique_ptr<snap::Message> EmptySnapshot() {
  return snap::NewMessage(raft::raftpb::Message{}, pkg::ioutil::NewStringReadCloser(""), 0);
}

// A snapshot handed to the transport holds compaction: until its delivery
// fails, or 30 s past its arrival; a stopping server ends the wait and
// leaves the hold.
TEST(SnapshotHoldTest, HeldUntilAFailureOrThirtySecondsAfterDelivery) {
  enum class End { kDelivered, kFailed, kStopBeforeOutcome, kStopDuringHold };
  struct Case {
    const char* name;
    End end;
    bool held_after;
  } cases[] = {
      {"delivered", End::kDelivered, false},
      {"failed", End::kFailed, false},
      {"stopped before the outcome", End::kStopBeforeOutcome, true},
      {"stopped during the hold", End::kStopDuringHold, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::clock::FakeClock clock;
    SnapshotHold hold(clock);
    EXPECT_FALSE(hold.Held());
    auto msg = EmptySnapshot();
    // The jthread passes its own stop token to the job, which is what request_stop below reaches.
    // The job uses hold and clock, so both are declared before the thread and outlive it.
    std::jthread waiter(hold.Begin(msg->CloseNotify()));
    // True even if the thread has not run yet, since Begin counted before it returned.
    EXPECT_TRUE(hold.Held());
    switch (c.end) {
      case End::kDelivered:
        msg->CloseWithError(base::OkStatus());
        // The job must be asleep before the clock moves, or the steps would not count towards its
        // 30 s: 29 s leave it held, one more ends it.
        clock.BlockUntilWaiters(1);
        clock.Step(SnapshotHold::kAfterDelivery - std::chrono::seconds(1));
        EXPECT_TRUE(hold.Held()) << "released before its time";
        clock.Step(std::chrono::seconds(1));
        break;
      case End::kFailed:
        msg->CloseWithError(base::Status(base::Code::kUnavailable, "peer gone"));
        break;
      case End::kStopBeforeOutcome:
        waiter.request_stop();
        break;
      case End::kStopDuringHold:
        msg->CloseWithError(base::OkStatus());
        clock.BlockUntilWaiters(1);
        waiter.request_stop();
        break;
    }
    // Joining first makes sure that the job has lowered the count, or left it, before Held is
    // read.
    waiter.join();
    EXPECT_EQ(hold.Held(), c.held_after);
  }
}

// Two snapshots at once: the hold lasts until the later one's ends.
TEST(SnapshotHoldTest, EverySnapshotInFlightHoldsOnItsOwn) {
  base::clock::FakeClock clock;
  SnapshotHold hold(clock);
  auto a = EmptySnapshot(), b = EmptySnapshot();
  // The count is 2 from here; the failure of a takes it to 1, that of b to 0.
  std::jthread wa(hold.Begin(a->CloseNotify())), wb(hold.Begin(b->CloseNotify()));
  a->CloseWithError(base::Status(base::Code::kUnavailable, "peer gone"));
  wa.join();
  EXPECT_TRUE(hold.Held());
  b->CloseWithError(base::Status(base::Code::kUnavailable, "peer gone"));
  wb.join();
  EXPECT_FALSE(hold.Held());
}

TEST(SnapshotHoldTest, CompactionKeepsTheLastEntriesBelowTheSnapshot) {
  struct Case {
    uint64_t index, point;
  } cases[] = {{1, 1}, {3000, 1}, {5000, 1}, {5001, 1}, {5002, 2}, {12000, 7000}};
  for (const auto& c : cases) EXPECT_EQ(CompactionPoint(c.index), c.point) << c.index;
}

}  // namespace
}  // namespace unicorv::hoard::hoardserver
