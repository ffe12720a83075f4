/*
 * Calls the given function under an exponential backoff and hands back the error of its last run:
 * none on success, the first error that is not a conflict, or the conflict that used up the tries.
 */
#include "pkg/registry/core/rangeallocation/retry.h"

#include "machinery/api/errors/errors.h"
#include "machinery/util/wait/wait.h"

namespace unicorv::pkg::registry::core::rangeallocation {

namespace wait = ::unicorv::machinery::util::wait;

Error RetryOnConflict(const std::function<Error()>& fn, base::clock::Clock& clk) {
  Error last;
  base::Status st = wait::ExponentialBackoff(
      {.duration = std::chrono::milliseconds(10), .factor = 5.0, .jitter = 0.1, .steps = 4},
      [&]() -> wait::ConditionResult {
        last = fn();
        // A conflict asks for another try; success and all other errors end the loop at once,
        // since the condition counts them as done.
        if (last && machinery::api::errors::IsConflict(last)) return {false, base::OkStatus()};
        return {true, base::OkStatus()};
      },
      clk);
  (void)st;  // a time-out leaves the last conflict in `last`
  return last;
}

}  // namespace unicorv::pkg::registry::core::rangeallocation
