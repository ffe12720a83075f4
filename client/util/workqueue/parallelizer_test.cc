/*
 * Drives Parallelize with pieces that count their own runs, then checks the counts once the call
 * has returned. That order matters: the counters live in the test's frame, and they are final only
 * because the call waits for every piece. The cases cover thread limits, calls nested inside
 * pieces, and pieces that throw under both crash settings.
 */
#include "base/mutex.h"
#include "client/util/workqueue/parallelizer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "machinery/util/runtime/runtime.h"

namespace unicorv::client::util::workqueue {
namespace {

TEST(Parallelize, EveryPieceExactlyOnceOnAtMostThatManyThreadsCallerIncluded) {
  struct Case {
    int workers, pieces;
    // The smaller of workers and pieces, or 0 when either is not positive: 16 workers on 3 pieces
    // gives 3.
    size_t max_threads;
  };
  for (const Case& c : {Case{16, 3, 3}, Case{4, 1000, 4}, Case{1, 10, 1}, Case{0, 10, 0}, Case{8, 0, 0},
                        Case{-1, 5, 0}}) {
    SCOPED_TRACE(testing::Message() << c.workers << " workers, " << c.pieces << " pieces");
    std::vector<std::atomic<int>> calls(std::max(c.pieces, 0));
    base::Mutex mu;
    std::set<std::thread::id> threads;
    Parallelize(c.workers, c.pieces, [&](int piece) {
      calls[piece]++;
      base::MutexLock l(mu);
      threads.insert(std::this_thread::get_id());
    });
    bool any = c.workers > 0 && c.pieces > 0;
    for (int i = 0; i < c.pieces; i++) EXPECT_EQ(calls[i].load(), any ? 1 : 0) << i;
    // An upper bound, not an equality: the caller may claim every piece before a helper wakes.
    EXPECT_LE(threads.size(), c.max_threads);
    // The caller takes pieces too: one worker means no helper at all.
    if (c.max_threads == 1) EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
  }
}

TEST(Parallelize, NestedCallsFromEveryPieceFinish) {
  // Pieces that parallelize again must not wait for helpers busy with
  // their own callers (helpers are kept between calls).
  for (int round = 0; round < 50; round++) {
    std::atomic<int> inner{0};
    Parallelize(16, 16, [&](int) { Parallelize(16, 32, [&](int) { inner++; }); });
    ASSERT_EQ(inner.load(), 16 * 32) << round;
  }
}

TEST(Parallelize, APanickingPieceIsReportedAndTheOtherPiecesStillRun) {
  namespace rt = machinery::util::runtime;
  // The handlers outlive this test, and the one set below captures the local `reported`, so the
  // saved ones must go back before it returns.
  const auto saved = rt::PanicHandlers();
  std::atomic<int> reported{0};
  rt::PanicHandlers() = {[&](const rt::Panic&) { reported++; }};
  for (bool crash : {true, false}) {
    SCOPED_TRACE(crash ? "panics go on" : "panics are swallowed");
    rt::SetCrashOnPanic(crash);
    reported = 0;
    constexpr int kPieces = 60;
    std::vector<std::atomic<int>> calls(kPieces);
    // Every third piece fails, so helpers and the caller both meet one.
    auto run = [&] {
      Parallelize(4, kPieces, [&](int piece) {
        calls[piece]++;
        if (piece % 3 == 0) throw std::runtime_error("piece failed");
      });
    };
    if (crash) {
      EXPECT_THROW(run(), std::runtime_error);
    } else {
      EXPECT_NO_THROW(run());
    }
    for (int i = 0; i < kPieces; i++) EXPECT_EQ(calls[i].load(), 1) << i;
    // Pieces 0, 3, ... 57 throw, so 60 / 3 = 20 reports in both modes, though at most one
    // exception leaves the call.
    EXPECT_EQ(reported.load(), kPieces / 3);
  }
  rt::SetCrashOnPanic(true);
  rt::PanicHandlers() = saved;
}

}  // namespace
}  // namespace unicorv::client::util::workqueue
