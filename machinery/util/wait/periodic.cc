/*
 * Runs a callback periodically by configuring a base loop on the shared loop pool, and offers a
 * blocking wait for a stop request. The callback goes through runtime::HandleCrash on each run.
 */
#include "machinery/util/wait/periodic.h"

#include <thread>
#include <utility>

#include "base/log.h"
#include "base/mutex.h"
#include "machinery/util/runtime/runtime.h"
#include "machinery/util/wait/wait.h"

namespace unicorv::machinery::util::wait {

namespace {
base::Periodic::Options LoopOptions(const Periodic::Options& o, clock::Clock& clk, std::stop_token stop) {
  base::Periodic::Options b{.period = o.period, .sliding = o.sliding, .now = o.now, .clock = &clk,
                            .pool = &PeriodicPool(), .stop = std::move(stop)};
  if (o.jitter > 0.0) {
    // The callback draws a new jittered pause at each call, while the first delay is drawn once
    // here. Period and jitter are captured by value because o is only a reference.
    b.pause = [period = o.period, jitter = o.jitter] { return Jitter(period, jitter); };
    b.first = Jitter(o.period, o.jitter);
  }
  return b;
}
}  // namespace

Periodic::Periodic(std::function<void()> f, Options o, clock::Clock& clk, std::stop_token stop)
    : loop_(
          [f = std::move(f)](std::stop_token) {
            runtime::HandleCrash(f);
            return true;
          },
          LoopOptions(o, clk, std::move(stop))) {}

void Periodic::Stop() { loop_.Stop(); }

void AwaitStop(std::stop_token stop) {
  base::Mutex mu;
  base::CondVar cv;
  base::MutexLock l(mu);
  // No stop can ever arrive for such a token, so this wait blocks for good.
  if (!stop.stop_possible()) {
    cv.Wait(l, [] { return false; });
  }
  (void)cv.Wait(l, stop, [] { return false; });
}

size_t PeriodicPoolBudget() { return base::LoopPoolBudget(); }

base::WorkerPool& PeriodicPool() { return base::LoopPool(); }

}  // namespace unicorv::machinery::util::wait
