#include "base/freed_memory.h"

#include <link.h>
#include <malloc.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "base/serial_turns.h"

namespace unicorv::base {

bool ReleaseFreedMemory() { return malloc_trim(0) == 1; }

namespace {

struct Range {
  uintptr_t lo, hi;
};

// The loaded segments of the program and its shared objects, page-aligned.
int AddSegments(dl_phdr_info* info, size_t, void* data) {
  auto* out = static_cast<std::vector<Range>*>(data);
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD || ph.p_memsz == 0) continue;
    const uintptr_t lo = info->dlpi_addr + ph.p_vaddr, hi = lo + ph.p_memsz;
    out->push_back({lo & ~(page - 1), (hi + page - 1) & ~(page - 1)});
  }
  return 0;
}

// Within one loaded segment.
bool Loaded(const std::vector<Range>& segments, uintptr_t lo, uintptr_t hi) {
  for (const Range& r : segments) {
    if (r.lo <= lo && hi <= r.hi) return true;
  }
  return false;
}

struct Pass {
  std::vector<Range> segments;
  size_t released = 0;
};

// One look over the process's mappings, run while the loader's list is
// held, so no object is unloaded (and its range mapped anew) meanwhile.
int ReleaseWhileLoaded(dl_phdr_info*, size_t, void* data) {
  auto* pass = static_cast<Pass*>(data);
  FILE* f = std::fopen("/proc/self/smaps", "re");
  if (f == nullptr) return 1;
  struct Mapping {
    uintptr_t lo = 0, hi = 0;
    size_t rss_kb = 0;
    bool candidate = false;
  };
  // Each mapping is judged once its last field is read: its header, then
  // "Rss:" and "Anonymous:" among the rest.
  Mapping m;
  auto finish = [&] {
    if (m.candidate && m.rss_kb > 0 &&
        madvise(reinterpret_cast<void*>(m.lo), m.hi - m.lo, MADV_DONTNEED) == 0) {
      pass->released += m.rss_kb << 10;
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
      // Private, not writable, backed by a file (a path, not "[vdso]"), and
      // the loader's: a file another part of the process mapped itself may
      // be unmapped while this pass runs, and its range given to memory
      // whose pages this would wipe.
      m.candidate = perms[1] != 'w' && perms[3] == 'p' && line[path_at] == '/' && Loaded(pass->segments, lo, hi);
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
  return 1;  // once
}

}  // namespace

size_t ReleaseCleanFilePages() {
  Pass pass;
  dl_iterate_phdr(AddSegments, &pass.segments);
  dl_iterate_phdr(ReleaseWhileLoaded, &pass);
  return pass.released;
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
