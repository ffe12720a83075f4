// The process's threads as the kernel sees them (/proc/self/task), and the
// profiler's execution trace: a timed sample of every thread's scheduling
// state. It says which threads ran, slept or waited on disk and how much CPU
// each used over the span; it records no events inside a thread.
//
// Thread safety: plain functions.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock/clock.h"

namespace unicorv::base::profiler {

struct ThreadState {
  int tid = 0;
  std::string name;
  char state = '?';        // R running, S sleeping, D disk wait, ...
  uint64_t cpu_ticks = 0;  // user + system, in clock ticks
};

std::vector<ThreadState> ThreadStates();

// One line per live thread: "tid state cpu_ms name".
std::string FormatThreads(const std::vector<ThreadState>& threads);

// Samples ThreadStates every `interval` for `d` (or until `stop`) and
// answers one line per thread seen: samples in each state and CPU used.
std::string TraceThreads(base::clock::Duration d, base::clock::Duration interval, std::stop_token stop,
                         base::clock::Clock& clock);

}  // namespace unicorv::base::profiler
