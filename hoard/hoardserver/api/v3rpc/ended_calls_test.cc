#include "hoard/hoardserver/api/v3rpc/ended_calls.h"

#include <gtest/gtest.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <stop_token>

#include "base/clock/clock.h"
#include "base/stop.h"
#include "base/worker_pool.h"

namespace unicorv::hoard::hoardserver::api::v3rpc {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The poll on a fake clock and a pool of one thread: a pass the clock or a
// wake starts has ended once a task queued after it has run.
struct Fixture {
  base::clock::FakeClock clock;
  base::WorkerPool pool{base::WorkerPool::Options{.keep = 0, .max_threads = 1}};
  StreamRegistry reg;
  EndedCallPoll poll{&reg, milliseconds(20), &clock, &pool};

  // Whether a pass is armed once the passes started so far have ended.
  bool ArmedAfterPasses() {
    base::Notification done;
    EXPECT_TRUE(pool.TrySubmit([&] { done.Notify(); }));
    EXPECT_TRUE(done.WaitFor(seconds(30)));
    return clock.Waiters() == 1;
  }
};

// No pass is armed while no call is tracked, however long; a call tracked
// after none starts the passes, which go on while it runs and rest again
// once it has gone. Calls tracked before the start, too.
TEST(EndedCallPollTest, PassesOnlyWhileCallsAreTracked) {
  for (bool before_start : {false, true}) {
    SCOPED_TRACE(before_start ? "tracked before the start" : "tracked after it");
    Fixture fx;
    grpc::ServerContext ctx;
    if (before_start) fx.reg.Track(&ctx, std::stop_source());
    fx.poll.Start();
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      if (round > 0 || !before_start) {
        fx.clock.Step(seconds(3600));
        EXPECT_FALSE(fx.ArmedAfterPasses()) << "a pass armed with no call tracked";
        fx.reg.Track(&ctx, std::stop_source());
      }
      ASSERT_TRUE(fx.ArmedAfterPasses()) << "the call woke no pass";
      fx.clock.Step(milliseconds(20));
      ASSERT_TRUE(fx.ArmedAfterPasses()) << "the passes stopped while the call runs";
      fx.reg.Untrack(&ctx);
      fx.clock.Step(milliseconds(20));  // this pass finds none
      EXPECT_FALSE(fx.ArmedAfterPasses()) << "the passes went on with no call tracked";
    }
    fx.poll.Stop();
  }
}

}  // namespace
}  // namespace unicorv::hoard::hoardserver::api::v3rpc
