#include "base/freed_memory.h"

#include <malloc.h>
#include <signal.h>

#include <mutex>
#include <thread>

#include "base/clock/clock.h"

namespace unicorv::base {

bool ReleaseFreedMemory() { return malloc_trim(0) == 1; }

void StartReleasingFreedMemory(std::chrono::milliseconds interval) {
  static std::once_flag once;
  std::call_once(once, [interval] {
    // Born with every signal blocked: signals are for the threads that wait
    // for them, whenever this is started.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    std::thread([interval] {
      while (clock::RealClock::Get().Sleep(interval)) (void)ReleaseFreedMemory();
    }).detach();
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  });
}

}  // namespace unicorv::base
