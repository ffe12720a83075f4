#include "base/freed_memory.h"

#include <malloc.h>
#include <signal.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "base/clock/clock.h"
#include "base/serial_turns.h"

namespace unicorv::base {

bool ReleaseFreedMemory() { return malloc_trim(0) == 1; }

size_t ReleaseCleanFilePages() {
  FILE* f = std::fopen("/proc/self/smaps", "re");
  if (f == nullptr) return 0;
  struct Mapping {
    uintptr_t lo = 0, hi = 0;
    size_t rss_kb = 0;
    bool candidate = false;
  };
  // Each mapping is judged once its last field is read: its header, then
  // "Rss:" and "Anonymous:" among the rest.
  Mapping m;
  size_t released = 0;
  auto finish = [&] {
    if (m.candidate && m.rss_kb > 0 &&
        madvise(reinterpret_cast<void*>(m.lo), m.hi - m.lo, MADV_DONTNEED) == 0) {
      released += m.rss_kb << 10;
    }
    m = Mapping{};
  };
  char line[4096];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    unsigned long lo = 0, hi = 0;
    char perms[8] = {};
    int path_at = 0;
    if (std::sscanf(line, "%lx-%lx %7s %*s %*s %*s %n", &lo, &hi, perms, &path_at) == 3 && path_at > 0) {
      finish();
      m.lo = lo;
      m.hi = hi;
      // Private, not writable, backed by a file (a path, not "[vdso]").
      m.candidate = perms[1] != 'w' && perms[3] == 'p' && line[path_at] == '/';
    } else if (std::strncmp(line, "Rss:", 4) == 0) {
      m.rss_kb = std::strtoul(line + 4, nullptr, 10);
    } else if (std::strncmp(line, "Anonymous:", 10) == 0 && std::strtoul(line + 10, nullptr, 10) != 0) {
      m.candidate = false;  // written pages: unmapping them would lose what was written
    } else if ((std::strncmp(line, "Swap:", 5) == 0 && std::strtoul(line + 5, nullptr, 10) != 0) ||
               (std::strncmp(line, "Locked:", 7) == 0 && std::strtoul(line + 7, nullptr, 10) != 0)) {
      m.candidate = false;  // written pages swapped out, or pages meant to stay
    }
  }
  finish();
  std::fclose(f);
  return released;
}

void StartReleasingFreedMemory(std::chrono::milliseconds interval) {
  static std::once_flag once;
  std::call_once(once, [interval] {
    // Born with every signal blocked: signals are for the threads that wait
    // for them, whenever this is started.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    // A timer of the clock, and each trim a turn of the delivery pool: no
    // thread of its own between trims. Both live as long as the process.
    static clock::Timer* timer = nullptr;
    auto trim = [interval] {
      (void)ReleaseFreedMemory();
      timer->Reset(interval);  // set before the first trim: 10 s after
    };
    timer = clock::RealClock::Get()
                .AfterFunc(interval,
                           [trim] {
                             // Under the clock's lock: only hands over. A
                             // refused trim (a million turns queued) ends
                             // the trims.
                             (void)DeliveryPool().TrySubmit(trim);
                           })
                .release();
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  });
}

}  // namespace unicorv::base
