// Per-operation back-off after failures: 500 ms after the first, doubling up
// to 2 min 2 s, and the error that refuses a run inside the wait.
//
// Thread safety: an ExponentialBackoff is a plain value; guard it yourself.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"
#include "machinery/util/clock/clock.h"

namespace unicorv::pkg::util::operationmap::exponentialbackoff {

using machinery::util::clock::Duration;
using machinery::util::clock::Time;

inline constexpr Duration kInitialDurationBeforeRetry = std::chrono::milliseconds(500);
inline constexpr Duration kMaxDurationBeforeRetry = std::chrono::seconds(122);

class ExponentialBackoff {
 public:
  // OK when more than the wait has passed since the last failure (always for
  // a state that never failed); else the back-off error for `operation_name`.
  base::Status SafeToRetry(std::string_view operation_name,
                           const machinery::util::clock::PassiveClock& clk) const;
  // Records a failure: the wait starts at 500 ms, then doubles up to 122 s.
  void Update(const base::Status& err, const machinery::util::clock::PassiveClock& clk);
  std::string GenerateNoRetriesPermittedMsg(std::string_view operation_name) const;

  const base::Status& last_error() const { return last_error_; }
  Time last_error_time() const { return last_error_time_; }
  Duration duration_before_retry() const { return duration_before_retry_; }

 private:
  base::Status last_error_;
  Time last_error_time_{};
  Duration duration_before_retry_{0};
};

bool IsExponentialBackoff(const base::Status& err);

// "2m2s", "500ms", "1.5s", "0s": the text form durations take in messages.
std::string FormatDuration(Duration d);
// "2026-12-21 06:30:00.5 +0000 UTC": the text form times take in messages.
std::string FormatTime(Time t);

}  // namespace unicorv::pkg::util::operationmap::exponentialbackoff
