/*
 * Drives workers over a queue and settles each key they take. ProcessNextWorkItem fits the loops
 * as their step: true asks for another call at once, false says the queue gave no key.
 * FinishedSyncingLog stands apart and times a scope from construction to destruction.
 */
#include "pkg/controller/worker_runner.h"

#include <chrono>
#include <thread>

#include "base/log.h"
#include "base/stop.h"
#include "base/strings/quote.h"
#include "machinery/apis/meta/v1/time.h"
#include "machinery/util/runtime/runtime.h"
#include "pkg/controller/controller_utils.h"

namespace unicorv::pkg::controller {

void RunUntilShutDown(std::stop_token stop, client::util::workqueue::Interface& queue,
                      const std::function<bool()>& step) {
  while (!stop.stop_requested()) {
    // Stop is not looked at between steps that return true, so a busy or blocked step ends this
    // loop only by returning false.
    while (step()) {
    }
    // Tested before the pause, so a shut queue ends the worker without another second's wait.
    if (queue.ShuttingDown()) return;
    base::SleepFor(stop, std::chrono::seconds(1));
  }
}

void RunWorkers(const WorkerRun& run, std::stop_token stop) { StartWorkers(run, std::move(stop))->Wait(); }

bool ProcessNextWorkItem(client::util::workqueue::RateLimitingInterface& queue, const SyncFunc& sync,
                         const SyncFailureFunc& failure) {
  auto key = queue.Get();
  if (!key) return false;
  // Done however the sync ends, a throw included, so the key can come again.
  struct Done {
    client::util::workqueue::RateLimitingInterface& queue;
    const std::string& key;
    // Runs after the requeue or Forget below; `key` is declared earlier and so outlives this
    // reference.
    ~Done() { queue.Done(key); }
  } done{queue, *key};
  if (machinery::util::errors::Error err = sync(*key)) {
    machinery::util::runtime::HandleError(failure(*key, err));
    queue.AddRateLimited(*key);
  } else {
    // Clears the requeue count: one failed sync makes it 1, a good one brings it back to 0.
    queue.Forget(*key);
  }
  // True after a failed sync too, so one bad key does not end the worker's loop.
  return true;
}

base::Status SyncFailure(std::string text) { return base::Status(base::Code::kUnknown, std::move(text)); }

// Keeps a reference to `key`, which must outlive this object. `clock_` is declared before
// `begun_`, whose initializer reads it; a null clock means the real one.
FinishedSyncingLog::FinishedSyncingLog(std::string what, const std::string& key, base::clock::Clock* clock,
                                       std::string after_key)
    : what_(std::move(what)),
      key_(key),
      after_key_(std::move(after_key)),
      clock_(clock ? clock : &base::clock::RealClock::Get()),
      begun_(clock_->SteadyNow()) {}

FinishedSyncingLog::~FinishedSyncingLog() {
  // A 1500ms scope counts 1500000000 nanoseconds and prints as "1.5s".
  const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->SteadyNow() - begun_);
  // Quoted with escapes: a request name may hold quotes or line breaks.
  UNICORV_V(4)("Finished syncing {} {}{} ({})", what_, base::strings::Quote(key_), after_key_,
               ::unicorv::machinery::apis::meta::v1::Duration{took.count()}.String());
}

}  // namespace unicorv::pkg::controller
