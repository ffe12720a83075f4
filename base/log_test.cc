#include "base/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

namespace unicorv::base {
namespace {

// A thread that was never joined may still be logging while exit tears the
// process's statics down: the process ends with its own status, and the
// sanitizers see nothing touched after it was freed.
TEST(LogAtExit, AThreadStillLoggingWhileTheProcessExitsLeavesTheExitClean) {
  EXPECT_EXIT(
      {
        // A fault here can leave the sanitizers' report and leak check
        // waiting on each other: the alarm ends that as a failure.
        ::alarm(30);
        const int null = ::open("/dev/null", O_WRONLY);
        (void)::dup2(null, STDOUT_FILENO);
        (void)::dup2(null, STDERR_FILENO);
        static std::atomic<int> lines{0};
        std::thread([] {
          for (;;) {
            LogInfo("line {} of a thread nobody joins", lines.fetch_add(1));
          }
        }).detach();
        while (lines.load() < 100) std::this_thread::yield();
        std::exit(7);
      },
      ::testing::ExitedWithCode(7), "");
}

}  // namespace
}  // namespace unicorv::base
