// Step tracing of one operation: start a named trace, mark steps as the work
// goes, and log the whole timeline at the end, always or only when it took
// longer than a threshold the caller picks.
//
//   trace::Trace t("Update " + name);
//   ... t.Step("About to store object in database"); ...
//   t.LogIfLong(500ms);
//
// Thread safety: a Trace belongs to the one thread that runs the operation.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock/clock.h"

namespace unicorv::server::util::trace {

class Trace {
 public:
  // Starts now on `clock` (null: the real one), which must outlive the trace.
  explicit Trace(std::string name, base::clock::PassiveClock* clock = nullptr);

  // Marks a step at the current time.
  void Step(std::string msg);
  // The same for a literal, kept by address: the message is text only for a
  // trace that gets logged, and most never are.
  template <size_t N>
  void Step(const char (&msg)[N]) {
    StepAt(std::string_view(msg, N - 1), {});
  }
  // Time since the start.
  base::clock::Duration TotalTime() const;
  // Logs the timeline at info level, whatever the verbosity.
  void Log() const;
  // Log() when the time since the start is at least `threshold`.
  void LogIfLong(base::clock::Duration threshold) const;

  // The timeline as Log writes it, ending at `end`.
  std::string Text(base::clock::Time end) const;

 private:
  struct Step_ {
    base::clock::Time time;
    std::string_view literal;  // a literal's text; else `owned`
    std::string owned;
    std::string_view msg() const { return literal.data() != nullptr ? literal : std::string_view(owned); }
  };
  void StepAt(std::string_view literal, std::string owned);
  std::string name_;
  base::clock::PassiveClock* clock_;
  base::clock::Time start_;
  std::vector<Step_> steps_;
};

// A wall time in the long form the timeline prints:
// "2006-01-02 15:04:05.999999999 +0000 UTC" (trailing zeros of the fraction dropped).
std::string LongTime(base::clock::Time t);

}  // namespace unicorv::server::util::trace
