/*
 * Drives a caller's update through the back-off helper and keeps the real errors on the side,
 * because the helper reports only a status.
 */
#include "pkg/client/retry/retry.h"

#include "machinery/api/errors/errors.h"

namespace unicorv::pkg::client::retry {

Error RetryOnConflict(const machinery::util::wait::Backoff& backoff, const std::function<Error()>& fn,
                      base::clock::Clock& clock) {
  Error last_conflict, other;
  base::Status st = machinery::util::wait::ExponentialBackoff(
      backoff,
      [&]() -> machinery::util::wait::ConditionResult {
        Error err = fn();
        if (!err) return {true, {}};
        if (machinery::api::errors::IsConflict(err)) {
          // Overwritten on each conflict, so the newest one survives: with four conflicting tries,
          // the fourth is returned.
          last_conflict = err;
          return {false, {}};
        }
        other = err;
        // A failed status ends the loop at once, whereas the OK status with false above asks for
        // another try.
        return {false, err.ToStatus()};
      },
      clock);
  if (st.ok()) return {};
  // Checked before the conflict: after a conflict on try 1 and a not-found on try 2, both are set
  // and the not-found must win.
  if (other) return other;
  return last_conflict;
}

}  // namespace unicorv::pkg::client::retry
