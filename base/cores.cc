#include "base/cores.h"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

namespace unicorv::base {

unsigned UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

namespace {
// Linux keeps the nice value per thread: PRIO_PROCESS with a thread id
// reads and sets that thread's alone; the process id names the main
// thread's.
id_t ThreadId() { return static_cast<id_t>(::syscall(SYS_gettid)); }

bool NiceOf(id_t who, int* nice) {
  errno = 0;
  *nice = ::getpriority(PRIO_PROCESS, who);
  return errno == 0;
}
}  // namespace

void SetThreadNice(int by) {
  int base = 0, now = 0;
  if (!NiceOf(static_cast<id_t>(::getpid()), &base) || !NiceOf(ThreadId(), &now)) return;
  const int want = std::min(19, base + by);
  if (now != want) (void)::setpriority(PRIO_PROCESS, ThreadId(), want);
}

}  // namespace unicorv::base
