/*
 * Checks the ring buffer's wrapping, freeing and growth, and how a member's Next, pause and state
 * change. Each test builds its own objects and looks at them through public calls and fields.
 * Within a test the steps build on the ones before, so their order matters.
 */
#include "hoard/raft/progress.h"

#include <gtest/gtest.h>

namespace unicorv::hoard::raft {
namespace {

TEST(Inflights, RingBufferFreesAndWraps) {
  Inflights in(10);
  for (uint64_t i = 0; i < 5; ++i) in.Add(i);
  in.FreeTo(1);  // frees 0 and 1
  EXPECT_EQ(in.start(), 2);
  EXPECT_EQ(in.count(), 3);
  // Slots 5 to 9 take the values 5 to 9, then 10 and 11 land in slots 0 and 1, which FreeTo(1) had
  // emptied.
  for (uint64_t i = 5; i < 12; ++i) in.Add(i);  // wraps around
  EXPECT_TRUE(in.Full());
  in.FreeTo(0);  // below the oldest record: nothing
  EXPECT_EQ(in.count(), 10);
  // Seven records, 2 to 8, go; 9, 10 and 11 remain, with the oldest in slot 9.
  in.FreeTo(8);
  EXPECT_EQ(in.count(), 3);
  EXPECT_EQ(in.start(), 9);
  in.FreeFirstOne();
  EXPECT_EQ(in.count(), 2);
  in.FreeTo(11);
  EXPECT_EQ(in.count(), 0);
  EXPECT_EQ(in.start(), 0);
  EXPECT_DEATH(
      {
        Inflights one(1);
        one.Add(1);
        one.Add(2);
      },
      "cannot add into a full inflights");
}

TEST(Inflights, BufferGrowsByDoublingUpToCapacity) {
  Inflights in(512);
  std::vector<size_t> lengths;
  for (uint64_t i = 0; i < 512; ++i) {
    in.Add(i);
    if (lengths.empty() || lengths.back() != in.buffer_length()) lengths.push_back(in.buffer_length());
  }
  EXPECT_EQ(lengths, (std::vector<size_t>{1, 2, 4, 8, 16, 32, 64, 128, 256, 512}));
  // Doubling 4 would give 8, so a capacity of 5 shows that growth is cut at the limit.
  Inflights odd(5);
  for (uint64_t i = 0; i < 5; ++i) odd.Add(i);
  EXPECT_EQ(odd.buffer_length(), 5u);
}

TEST(ProgressTest, MaybeDecrTo) {
  struct Case {
    ProgressStateType state;
    uint64_t match, next, rejected, last;
    bool want;
    uint64_t want_next;
  };
  const Case cases[] = {
      {ProgressStateReplicate, 5, 10, 5, 5, false, 10},  // stale: at or below match
      {ProgressStateReplicate, 5, 10, 4, 4, false, 10},
      {ProgressStateReplicate, 5, 10, 9, 9, true, 6},    // back to match + 1
      {ProgressStateProbe, 0, 8, 7, 3, true, 4},         // jump to the hint
      {ProgressStateProbe, 0, 8, 7, 9, true, 7},
      {ProgressStateProbe, 0, 8, 6, 3, false, 8},        // not next - 1: stale
      {ProgressStateProbe, 0, 1, 0, 0, true, 1},         // never below 1
  };
  for (const Case& c : cases) {
    Progress p(c.match, c.next, 4);
    p.State = c.state;
    // Set beforehand so that an accepted rejection in the probe state can be seen to clear it.
    p.Paused = true;
    EXPECT_EQ(p.MaybeDecrTo(c.rejected, c.last), c.want);
    EXPECT_EQ(p.Next, c.want_next);
    if (c.want && c.state == ProgressStateProbe) EXPECT_FALSE(p.Paused);
  }
}

TEST(ProgressTest, StateTransitionsAndPause) {
  Progress p(3, 5, 2);
  EXPECT_TRUE(p.MaybeUpdate(4));
  EXPECT_FALSE(p.MaybeUpdate(4));
  EXPECT_EQ(p.Next, 5u);
  p.BecomeSnapshot(10);
  EXPECT_TRUE(p.IsPaused());
  EXPECT_FALSE(p.NeedSnapshotAbort());
  p.MaybeUpdate(10);
  EXPECT_TRUE(p.NeedSnapshotAbort());
  p.BecomeProbe();
  EXPECT_EQ(p.Next, 11u);  // past the snapshot
  p.BecomeSnapshot(20);
  // Zeroes the pending index 20, so BecomeProbe falls back to Match + 1 = 11 instead of going to
  // 21.
  p.SnapshotFailure();
  p.BecomeProbe();
  EXPECT_EQ(p.Next, 11u);  // match + 1
  p.BecomeReplicate();
  p.ins.Add(11);
  EXPECT_FALSE(p.IsPaused());
  p.ins.Add(12);
  EXPECT_TRUE(p.IsPaused());
  EXPECT_EQ(p.String(),
            "next = 11, match = 10, state = ProgressStateReplicate, waiting = true, pendingSnapshot = 0");
}

}  // namespace
}  // namespace unicorv::hoard::raft
