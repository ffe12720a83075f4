// File helpers of the store, over the FileSystem seam (fs.h): directory
// creation and listing, locked files, preallocation, zeroing, syncing and the
// purge of old files.
//
// Every helper returns the first error it meets; a try-lock conflict is
// ErrLocked(). Files the store locks are created 0600, directories 0700.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "base/status.h"
#include "hoard/pkg/fileutil/fs.h"
#include "hoard/pkg/wait/periodic.h"

namespace unicorv::hoard::pkg::fileutil {

inline constexpr mode_t kPrivateFileMode = 0600;
inline constexpr mode_t kPrivateDirMode = 0700;

// An open file holding the exclusive lock over itself; closing it (or
// destroying it) releases the lock.
using LockedFile = std::unique_ptr<File>;

// Opens a directory read-only, for Fsync after a rename inside it.
base::Result<std::unique_ptr<File>> OpenDir(FileSystem& fs, const std::string& dir);
// Writes and removes "<dir>/.touch"; the write's error, else the removal's.
base::Status IsDirWriteable(FileSystem& fs, const std::string& dir);
// The entry names of `dir` (no "." or ".."), sorted by byte value.
base::Result<std::vector<std::string>> ReadDir(FileSystem& fs, const std::string& dir);
// Creates `dir` and missing parents (0700), then checks it is writable.
base::Status TouchDirAll(FileSystem& fs, const std::string& dir);
// TouchDirAll, then fails unless `dir` is empty:
// "expected \"<dir>\" to be empty, got [\"a\" \"b\"]".
base::Status CreateDirAll(FileSystem& fs, const std::string& dir);
// True when `path` exists (file or directory).
bool Exist(FileSystem& fs, const std::string& path);

// Opens `path` with `flags` / `mode` and takes its lock without waiting;
// ErrLocked() when another open file description holds it. No handle stays
// open on failure.
base::Result<LockedFile> TryLockFile(FileSystem& fs, const std::string& path, int flags, mode_t mode);
// As TryLockFile, but waits until the lock is free.
base::Result<LockedFile> LockFile(FileSystem& fs, const std::string& path, int flags, mode_t mode);

// Reserves blocks for the first `size` bytes. With `extend` the length becomes
// at least `size` (by truncation where fallocate is unsupported or
// interrupted), except on a disk without room for it (kResourceExhausted):
// then the length stays as it was and the call succeeds, so the file grows
// as it is written. Without `extend` the length stays and an unsupported
// fallocate is success with nothing done.
base::Status Preallocate(File& f, int64_t size, bool extend);
// Makes every byte from the file offset to the end read as zero, keeping the
// length and the offset.
base::Status ZeroToEnd(File& f);

base::Status Fsync(File& f);      // data and metadata
base::Status Fdatasync(File& f);  // data (and the length)

// A purge task: keeps at most `max` files whose names end in `suffix` in
// `dir`, removing the oldest by name every `interval` (first pass at Start),
// but never one that another open file description holds locked; a pass ends
// at the first file it cannot lock. The task stops at Stop, at destruction, or
// after reporting its one error (to `on_error` too, on the task's thread,
// when given).
class Purger {
 public:
  Purger(FileSystem& fs, std::string dir, std::string suffix, unsigned max,
         std::chrono::milliseconds interval, std::function<void(const base::Status&)> on_error = {});
  ~Purger();  // stops the task and waits for it
  Purger(const Purger&) = delete;
  Purger& operator=(const Purger&) = delete;

  // The error the task ended with, once there is one.
  std::optional<base::Status> Error() const;
  // Starts the task: a pass now and one every interval after the last
  // one's end, each on a thread of the store's shared pool (none held
  // between passes). REQUIRES: not started.
  void Start();
  // One pass on the caller's thread, for tests that do not Start.
  base::Status PassForTest() { return Pass(); }
  void Stop();

 private:
  base::Status Pass();
  // One pass of the task; false once it failed, which ends it.
  bool Run();

  FileSystem& fs_;
  const std::string dir_;
  const std::string suffix_;
  const unsigned max_;
  const std::chrono::milliseconds interval_;
  const std::function<void(const base::Status&)> on_error_;
  mutable base::Mutex mu_;
  std::optional<base::Status> error_ GUARDED_BY(mu_);
  base::Mutex pass_mu_;  // one pass at a time
  std::atomic<bool> ran_{false};  // a pass of the task began
  std::unique_ptr<wait::Periodic> task_;
};

// Starts a Purger; see above.
std::unique_ptr<Purger> PurgeFile(FileSystem& fs, const std::string& dir, const std::string& suffix,
                                  unsigned max, std::chrono::milliseconds interval,
                                  std::function<void(const base::Status&)> on_error = {});

}  // namespace unicorv::hoard::pkg::fileutil
