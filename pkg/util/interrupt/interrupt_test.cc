/*
 * Checks that a handler's clean-ups run once, whether the function returns first or a signal does,
 * and what follows a signal with and without a final function. Real signals are sent to the test's
 * own process; the case that ends the process runs as a death test.
 */
#include "pkg/util/interrupt/interrupt.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "base/stop.h"

namespace unicorv::pkg::util::interrupt {
namespace {

TEST(InterruptTest, CleanupRunsOnceWhenTheFunctionReturns) {
  int cleanups = 0;
  Handler h(nullptr, {[&] { ++cleanups; }, [&] { cleanups += 10; }});
  base::Status s = h.Run([] { return base::Internal("served"); });
  EXPECT_EQ(s.message(), "served");
  // 11 is 1 + 10, each clean-up once; a second run of either would give 12 or 21.
  EXPECT_EQ(cleanups, 11);
  h.Close();
  EXPECT_EQ(cleanups, 11);
}

TEST(InterruptTest, SignalAfterTheFunctionReturnedChangesNothing) {
  // Without a final function a signal would end the process: once Run has
  // closed the handler it must neither clean up again nor exit.
  int cleanups = 0;
  Handler h(nullptr, {[&] { ++cleanups; }});
  EXPECT_TRUE(h.Run([] { return base::OkStatus(); }).ok());
  h.Signal(SIGTERM);
  EXPECT_EQ(cleanups, 1);

  int finals = 0;
  Handler with_final([&](int) { ++finals; }, {[&] { ++cleanups; }});
  with_final.Close();
  with_final.Signal(SIGINT);
  EXPECT_EQ(finals, 0);
  // One from the first handler and one from with_final.Close().
  EXPECT_EQ(cleanups, 2);
}

TEST(InterruptTest, SignalWhileRunningCallsTheFinalFunction) {
  std::atomic<int> final_sig{0};
  int cleanups = 0;
  base::Notification got;
  Handler h(
      [&](int sig) {
        final_sig = sig;
        got.Notify();
      },
      {[&] { ++cleanups; }});
  base::Status s = h.Run([&] {
    ::kill(::getpid(), SIGHUP);
    // Holds the function back until the signal was handled; if it returned at once, Run's own
    // Close could win and the final function would not be called.
    got.Wait();  // the function goes on until it returns
    return base::OkStatus();
  });
  EXPECT_TRUE(s.ok());
  EXPECT_EQ(final_sig.load(), SIGHUP);
  EXPECT_EQ(cleanups, 1);
}

TEST(InterruptDeathTest, TermWithoutFinalFunctionRunsCleanupAndExitsOne) {
  EXPECT_EXIT(
      {
        Handler h(nullptr, {[] { std::fputs("cleaned up\n", stderr); }});
        (void)h.Run([] {
          ::kill(::getpid(), SIGTERM);
          while (true) ::pause();
          // Never reached; it gives the lambda its return type.
          return base::OkStatus();
        });
      },
      ::testing::ExitedWithCode(1), "cleaned up");
}

}  // namespace
}  // namespace unicorv::pkg::util::interrupt
