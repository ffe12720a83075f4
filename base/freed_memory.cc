#include "base/freed_memory.h"

#include <malloc.h>
#include <signal.h>

#include <mutex>
#include <thread>

#include "base/clock/clock.h"
#include "base/serial_turns.h"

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
