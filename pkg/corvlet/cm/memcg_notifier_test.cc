// The eviction manager's memory threshold notifier on the host's memory
// hierarchy, below a cgroup this test makes and removes.
#include "pkg/corvlet/eviction/memcg_notifier.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <thread>

#include "pkg/corvlet/cm/test_cgroup.h"

namespace unicorv::pkg::corvlet::cm {
namespace {

// Sets a level of 4 MiB on a fresh cgroup, moves a child process into it and lets the child use 16
// MiB, then waits for the handler to run.
TEST(CorvletMemCGNotifier, SignalsWhenUsageCrossesTheLevel) {
  std::string why;
  auto own = TestCgroup::Make("unicorv-memcg-test", {"memory"}, &why);
  if (!own) GTEST_SKIP() << why;
  std::string dir = own->subsystems.MountPoints["memory"] + own->name;

  // Atomic because the handler runs on the notifier's thread while this one polls the count.
  std::atomic<int> signals = 0;
  std::string seen;
  auto n = eviction::MemCGThresholdNotifier::New(dir, "memory.usage_in_bytes", std::to_string(4 << 20), "<4Mi available",
                                                 [&](const std::string& d) {
                                                   seen = d;
                                                   ++signals;
                                                 });
  ASSERT_TRUE(n.ok()) << n.status().message();
  std::stop_source stop;
  (*n)->Start(stop.get_token());

  // A child in the cgroup touches 16 MiB, crossing the level.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  if (child == 0) {
    char c;
    // The child blocks here until the parent has moved it; memory touched earlier would be charged
    // to the cgroup it was forked in.
    if (::read(ready[0], &c, 1) != 1) ::_exit(1);
    std::vector<char> mem(16 << 20);
    for (size_t i = 0; i < mem.size(); i += 4096) mem[i] = 1;
    ::pause();
    ::_exit(0);
  }
  // The temporary stream is closed at the end of this statement, so the pid is written before the
  // byte that releases the child.
  std::ofstream(dir + "/cgroup.procs") << child;
  ASSERT_EQ(::write(ready[1], "x", 1), 1);
  // The limit turns a missing signal into a failure instead of a hang. The child is killed and
  // reaped before the assertion, so a failure leaves no process behind.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (signals == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  ASSERT_GT(signals.load(), 0) << "timed out waiting for the threshold signal";
  // Must precede the reset, which waits for the loop to end.
  stop.request_stop();
  n->reset();  // joins the loop before `seen` is read
  EXPECT_EQ(seen, "<4Mi available");
}

}  // namespace
}  // namespace unicorv::pkg::corvlet::cm
