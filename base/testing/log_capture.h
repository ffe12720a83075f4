// Test helper: the log lines written while a LogCapture lives, to assert
// on or wait for. The process's log goes to standard error from the first
// capture on (base::InitLogging), and the log's tap, set then and kept,
// hands every line to the captures alive: no sink is added to the logger,
// which other threads may be writing through.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"

namespace unicorv::base::testing {

class LogCapture {
 public:
  LogCapture() {
    Hub& h = TheHub();
    base::MutexLock lock(h.mu);
    h.captures.insert(this);
  }
  ~LogCapture() {
    Hub& h = TheHub();
    base::MutexLock lock(h.mu);
    h.captures.erase(this);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line so far, without level or time.
  std::vector<std::string> Lines() {
    base::MutexLock lock(mu_);
    return lines_;
  }
  bool Has(std::string_view line) {
    base::MutexLock lock(mu_);
    return std::find(lines_.begin(), lines_.end(), line) != lines_.end();
  }
  // Waits until `line` was written; false when `limit` passed first.
  bool WaitFor(std::string_view line, std::chrono::milliseconds limit) {
    return WaitForMatch([&](const std::string& l) { return l == line; }, limit);
  }
  // Waits until a line that `match` accepts was written (a line whose values
  // vary, a time taken); false when `limit` passed first.
  template <typename Match>
  bool WaitForMatch(const Match& match, std::chrono::milliseconds limit) {
    base::MutexLock lock(mu_);
    return cv_.WaitFor(lock, limit,
                       [&]() REQUIRES(mu_) { return std::find_if(lines_.begin(), lines_.end(), match) != lines_.end(); });
  }

 private:
  struct Hub {
    base::Mutex mu;
    std::set<LogCapture*> captures GUARDED_BY(mu);
  };

  static void Forward(std::string_view line) {
    Hub& h = TheHub();
    base::MutexLock lock(h.mu);
    for (LogCapture* c : h.captures) c->Add(std::string(line));
  }

  static Hub& TheHub() {
    static Hub* hub = [] {
      base::InitLogging();
      base::log_internal::SetTap(&Forward);
      return new Hub;
    }();
    return *hub;
  }

  void Add(const std::string& line) {
    {
      base::MutexLock lock(mu_);
      lines_.push_back(line);
    }
    cv_.NotifyAll();
  }

  base::Mutex mu_;
  base::CondVar cv_;
  std::vector<std::string> lines_ GUARDED_BY(mu_);
};

// The process's verbosity set to `level` while it lives, the old one back
// after.
class ScopedVerbosity {
 public:
  explicit ScopedVerbosity(int level) : before_(base::Verbosity()) { base::SetVerbosity(level); }
  ~ScopedVerbosity() { base::SetVerbosity(before_); }
  ScopedVerbosity(const ScopedVerbosity&) = delete;
  ScopedVerbosity& operator=(const ScopedVerbosity&) = delete;

 private:
  const int before_;
};

}  // namespace unicorv::base::testing
