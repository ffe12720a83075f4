// DiskSpaceGuard: refuses the store's writes while a file system it writes
// to (the data directory's, a dedicated log directory's) has less free space
// than a reserve, so that a filling disk stops writes with a clear error
// (ErrNoDiskSpace) before the log or the backend fails on it, and writes go
// on by themselves once space is freed. It also refuses while the log or the
// backend met the full disk. Reads are never refused.
//
// Thread safety: every member may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/mutex.h"
#include "base/status.h"

namespace unicorv::hoard::hoardserver {

// Room for several of the largest requests (1.5 MiB) in the log and in the
// backend at once, with the backend's copy-on-write pages.
inline constexpr int64_t kDefaultDiskReserveBytes = 16 << 20;

class DiskSpaceGuard {
 public:
  // Free bytes for an unprivileged writer under `dir`.
  using FreeBytes = std::function<base::Result<int64_t>(const std::string& dir)>;
  static base::Result<int64_t> StatvfsFreeBytes(const std::string& dir);

  // `reserve` 0 or less: never refuses on the measure (SetLogFull still
  // counts). The free space is measured again at most every `interval` of
  // `clock`'s steady time.
  DiskSpaceGuard(std::vector<std::string> dirs, int64_t reserve, FreeBytes free = StatvfsFreeBytes,
                 std::chrono::milliseconds interval = std::chrono::milliseconds(100),
                 const base::clock::PassiveClock& clock = base::clock::RealClock::Get());

  // OK, or ErrNoDiskSpace() while a directory is below the reserve, the
  // log waits for space or the backend holds changes it could not save. A
  // directory that cannot be measured does not refuse.
  base::Status Check();
  // Set while the log waits for space to save a batch it already took.
  void SetLogFull(bool full);
  // Set while the backend holds changes a commit could not save for want
  // of space.
  void SetBackendFull(bool full);
  // What is short and where, for a log line: the last measure below the
  // reserve ("<n> bytes free under <dir>, ..."), or that the log or the
  // backend met the full disk; empty while nothing is short.
  std::string Shortage() const EXCLUDES(mu_);

 private:
  void Measure();
  int64_t SteadyNs() const;

  const std::vector<std::string> dirs_;
  const int64_t reserve_;
  const FreeBytes free_;
  const std::chrono::milliseconds interval_;
  const base::clock::PassiveClock& clock_;
  std::atomic<int64_t> next_ns_{0};  // steady clock; the next measure is due then
  std::atomic<bool> below_{false};
  std::atomic<bool> log_full_{false};
  std::atomic<bool> backend_full_{false};
  mutable base::Mutex mu_;  // one measure at a time, so each change is logged once
  std::string below_text_ GUARDED_BY(mu_);  // the last measure's shortage
};

}  // namespace unicorv::hoard::hoardserver
