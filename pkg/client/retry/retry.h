// Re-running a read-modify-write update while the API server answers it
// with a conflict, under a back-off.
//
//   Error err = RetryOnConflict(kDefaultBackoff, [&] { return ReadChangeWrite(); });
#pragma once

#include <functional>

#include "machinery/util/errors/errors.h"
#include "machinery/util/wait/wait.h"

namespace unicorv::pkg::client::retry {

using Error = ::unicorv::machinery::util::errors::Error;

// 10 ms between tries, five tries.
inline const machinery::util::wait::Backoff kDefaultRetry{std::chrono::milliseconds(10), 1.0, 0.1, 5};
// 10, 50 and 250 ms between four tries.
inline const machinery::util::wait::Backoff kDefaultBackoff{std::chrono::milliseconds(10), 5.0, 0.1, 4};

// Success, fn's first error that is not a conflict, or the last conflict
// once the tries are used up (never the back-off's own time-out).
Error RetryOnConflict(const machinery::util::wait::Backoff& backoff, const std::function<Error()>& fn,
                      base::clock::Clock& clock = base::clock::RealClock::Get());

}  // namespace unicorv::pkg::client::retry
