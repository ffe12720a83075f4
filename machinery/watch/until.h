// Until: reads a watch until a sequence of conditions has been met, within one
// time limit for the whole call.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include "base/status.h"
#include "machinery/watch/watch.h"

namespace unicorv::machinery::watch {

// A test of one event: done, or an error that ends the wait.
using ConditionFunc = std::function<base::Result<bool>(const Event&)>;

struct UntilResult {
  std::optional<Event> last;  // the last event read, if any
  base::Status status;
};

// The error when the watch ends first: "watch closed before Until timeout".
inline constexpr base::ErrorKind kErrWatchClosed{base::Code::kUnavailable, "watch closed before Until timeout"};
inline const base::Status& ErrWatchClosed() { return base::Sentinel<kErrWatchClosed>(); }

// Tests each condition in order, first against the last event read, then
// against new events until it is met. A time-out of zero or less waits without
// limit; when it passes, the status is the polling operations' own time-out
// (util::wait::ErrConditionTimedOut), so IsConditionTimedOut tells it from the
// other failures. The watcher is stopped before Until returns, on every path.
UntilResult Until(std::chrono::nanoseconds timeout, Interface& watcher,
                  const std::vector<ConditionFunc>& conditions);

}  // namespace unicorv::machinery::watch
