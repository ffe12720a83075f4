/*
 * Checks the result cache's promises: only a changed verdict is queued, a full queue holds up the
 * writer but not readers of the cache, and a stop ends a wait. Single-thread tests read the queue
 * without waiting, while the tests that may block run the blocking call on a thread of its own.
 */
#include "pkg/corvlet/prober/results/results_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace unicorv::pkg::corvlet::prober::results {
namespace {

const container::ContainerID kID{"test", "c1"};

std::vector<Result> Drain(Manager& m) {
  std::vector<Result> out;
  while (auto u = m.TryNextUpdate()) out.push_back(u->Result);
  return out;
}

// The main loop's line for an update of no known pod dumps it whole.
TEST(ResultsManagerTest, AnUpdateInTheSourceForm) {
  struct Case {
    Update u;
    std::string want;
  } cases[] = {
      {{kID, Result::kFailure, "u1"},
       R"(results.Update{ContainerID:container.ContainerID{Type:"test", ID:"c1"}, Result:false, PodUID:"u1"})"},
      {{{"docker", "a\"b"}, Result::kSuccess, ""},
       R"(results.Update{ContainerID:container.ContainerID{Type:"docker", ID:"a\"b"}, Result:true, PodUID:""})"},
  };
  for (const auto& c : cases) EXPECT_EQ(SourceText(c.u), c.want);
}

TEST(ResultsManagerTest, OnlyChangesAreQueued) {
  Manager m;
  EXPECT_FALSE(m.GetResult(kID).has_value());
  EXPECT_FALSE(m.Get(kID).has_value());
  m.Set(kID, Result::kSuccess, "pod");
  m.Set(kID, Result::kSuccess, "pod");
  EXPECT_EQ(Drain(m), std::vector<Result>{Result::kSuccess});
  m.Set(kID, Result::kFailure, "pod");
  m.Set(kID, Result::kSuccess, "pod");
  EXPECT_EQ(Drain(m), (std::vector<Result>{Result::kFailure, Result::kSuccess}));
  EXPECT_EQ(m.Get(kID), std::optional<bool>(true));

  m.Remove(kID);
  EXPECT_FALSE(m.GetResult(kID).has_value());
  EXPECT_TRUE(Drain(m).empty());
  m.Set(kID, Result::kSuccess, "pod");  // a first verdict again
  auto u = m.TryNextUpdate();
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(*u, (Update{kID, Result::kSuccess, "pod"}));
}

TEST(ResultsManagerTest, TheTwentyFirstChangeWaitsForAReader) {
  Manager m;
  std::atomic<bool> done{false};
  std::thread writer([&] {
    // Verdicts alternate, so each of the 21 calls is a change. The first 20 fill the queue; the
    // last stores its verdict and then waits in the push.
    for (int i = 0; i < 21; ++i) m.Set(kID, i % 2 ? Result::kFailure : Result::kSuccess, "pod");
    done = true;
  });
  // A bound on the wait, so that if the queue never fills the assertion below fails instead of the
  // loop running on.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (m.QueuedUpdates() < kUpdateQueueRoom && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  ASSERT_EQ(m.QueuedUpdates(), kUpdateQueueRoom) << "waited for 20 queued updates";
  EXPECT_FALSE(done.load());
  EXPECT_TRUE(m.GetResult(kID).has_value());  // readers are not held up
  ASSERT_TRUE(m.NextUpdate().has_value());
  writer.join();
  EXPECT_TRUE(done.load());
  // One update was read and the waiting one took its place: 20 - 1 + 1 = 20.
  EXPECT_EQ(m.QueuedUpdates(), kUpdateQueueRoom);
}

TEST(ResultsManagerTest, NextUpdateEndsWithItsStop) {
  Manager m;
  std::stop_source stop;
  std::thread reader([&] { EXPECT_FALSE(m.NextUpdate(stop.get_token()).has_value()); });
  // The result is the same whether the reader already waits or has yet to start: the queue is
  // empty, so only the stop can end the call.
  stop.request_stop();
  reader.join();
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::prober::results
