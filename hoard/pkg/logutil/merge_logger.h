// A logger that keeps a noisy log readable: the first time a line (level and
// text) is logged it is written at once; repeats within the next second are
// only counted, and once a second a line that repeated is written again with
// "[merged N repeated lines in D]". A line that stops repeating is forgotten
// one window later.
//
// Thread safety: every operation may be called from any thread. The table
// lock is never held while a line is written.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/mutex.h"
#include "base/thread_annotations.h"
#include "hoard/pkg/wait/periodic.h"

namespace unicorv::hoard::pkg::logutil {

enum class Level { kError, kWarning, kNotice, kInfo };

// Where finished lines go: the package logger of the caller.
using Sink = std::function<void(Level, std::string_view)>;
// The sink that writes to the process log (notice and info at info level).
Sink ProcessLogSink(std::string package);

class MergeLogger {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Starts the once-a-second output, on the store's shared loop threads;
  // it runs until destruction.
  explicit MergeLogger(Sink sink);
  // For tests: no thread; the caller drives TickForTest with its own clock.
  MergeLogger(Sink sink, Clock clock, bool start_thread);
  ~MergeLogger();
  // Ends the output (lines still pending are not written); later
  // Merge calls still write first occurrences. Idempotent.
  void Stop();
  MergeLogger(const MergeLogger&) = delete;
  MergeLogger& operator=(const MergeLogger&) = delete;

  // The text is used as it stands (never as a format again).
  void Merge(Level level, std::string text);

  template <typename... Args>
  void MergeErrorf(fmt::format_string<Args...> f, Args&&... a) {
    Merge(Level::kError, fmt::format(f, std::forward<Args>(a)...));
  }
  template <typename... Args>
  void MergeWarningf(fmt::format_string<Args...> f, Args&&... a) {
    Merge(Level::kWarning, fmt::format(f, std::forward<Args>(a)...));
  }
  template <typename... Args>
  void MergeNoticef(fmt::format_string<Args...> f, Args&&... a) {
    Merge(Level::kNotice, fmt::format(f, std::forward<Args>(a)...));
  }
  template <typename... Args>
  void MergeInfof(fmt::format_string<Args...> f, Args&&... a) {
    Merge(Level::kInfo, fmt::format(f, std::forward<Args>(a)...));
  }
  void MergeError(std::string text) { Merge(Level::kError, std::move(text)); }
  void MergeWarning(std::string text) { Merge(Level::kWarning, std::move(text)); }
  void MergeNotice(std::string text) { Merge(Level::kNotice, std::move(text)); }
  void MergeInfo(std::string text) { Merge(Level::kInfo, std::move(text)); }

  // One pass of the output loop at time `now`.
  void TickForTest(std::chrono::system_clock::time_point now) { Tick(now); }

 private:
  struct Status {
    std::chrono::nanoseconds period;
    std::chrono::system_clock::time_point start;
    int count = 0;
  };
  void Tick(std::chrono::system_clock::time_point now);

  Sink sink_;
  Clock clock_;
  base::Mutex mu_;
  std::map<std::pair<Level, std::string>, Status> statusm_ GUARDED_BY(mu_);
  std::unique_ptr<wait::Periodic> loop_;  // last: stopped before the rest goes
};

}  // namespace unicorv::hoard::pkg::logutil
