/*
 * Decides whether a file system has at least its threshold of space available. Both public
 * questions pass their kind, threshold and reader to IsSpaceAvailable, which takes a reading from
 * GetFsInfo and judges it. GetFsInfo answers from the cache entry of that kind while it is fresh
 * and calls the reader otherwise; it returns a copy, so the judging is done without the lock.
 * Thresholds are checked once, in New, and are constant afterwards.
 */
#include "pkg/corvlet/diskspace/disk_space_manager.h"

#include <fmt/format.h>

#include "base/log.h"

namespace unicorv::pkg::corvlet::diskspace {
namespace {

constexpr int64_t kMiB = 1024 * 1024;
constexpr auto kCacheDuration = std::chrono::seconds(2);

// Doubled braces print as single ones; the time is shown in nanoseconds since the clock's epoch.
std::string Text(const FsReading& r) {
  return fmt::format("{{Usage:{} Capacity:{} Available:{} Timestamp:{}}}", r.Usage, r.Capacity, r.Available,
                     std::chrono::duration_cast<std::chrono::nanoseconds>(r.Timestamp.time_since_epoch()).count());
}

}  // namespace

// The docker threshold is checked first, so with -1 and -2 only the -1 is reported. Zero is
// accepted.
base::Status ValidatePolicy(const DiskSpacePolicy& policy) {
  if (policy.DockerFreeDiskMB < 0) {
    return base::InvalidArgument(fmt::format(
        "free disk space should be non-negative. Invalid value {} for docker disk space threshold.",
        policy.DockerFreeDiskMB));
  }
  if (policy.RootFreeDiskMB < 0) {
    return base::InvalidArgument(fmt::format(
        "free disk space should be non-negative. Invalid value {} for root disk space threshold.",
        policy.RootFreeDiskMB));
  }
  return base::OkStatus();
}

base::Result<std::unique_ptr<DiskSpaceManager>> DiskSpaceManager::New(FsReaders readers, DiskSpacePolicy policy,
                                                                      const base::clock::PassiveClock* clock) {
  UNICORV_RETURN_IF_ERROR(ValidatePolicy(policy));
  // Only a reference to the clock is kept, so a clock passed in has to outlive the manager.
  if (!clock) clock = &base::clock::RealClock::Get();
  // The constructor is private, which rules out std::make_unique.
  return std::unique_ptr<DiskSpaceManager>(new DiskSpaceManager(std::move(readers), policy, clock));
}

base::Result<FsReading> DiskSpaceManager::GetFsInfo(const std::string& kind,
                                                    const std::function<base::Result<sc::FsInfo>()>& read) {
  // Held through read() as well: a caller that waited here finds the entry the other one has just
  // stored.
  base::MutexLock l(mu_);
  auto it = cached_.find(kind);
  // The comparison is strict: an entry 1999 ms old is used, one exactly 2 s old is read again.
  if (it != cached_.end() && it->second.Timestamp != base::clock::Time{} &&
      it->second.Timestamp > clock_.Now() - kCacheDuration) {
    return it->second;
  }
  if (!read) return base::Unavailable("no reading of the file system");
  // A failure returns here, before the cache is written, so the next call asks again.
  UNICORV_ASSIGN_OR_RETURN(sc::FsInfo fs, read());
  // An unsigned figure of 2^63 turns negative in the cast; IsSpaceAvailable reports that for
  // Available.
  FsReading r{.Usage = static_cast<int64_t>(fs.Usage),
              .Capacity = static_cast<int64_t>(fs.Capacity),
              .Available = static_cast<int64_t>(fs.Available),
              .Timestamp = clock_.Now()};
  // Stored before anything judges it, so a reading with capacity 0 is also kept for 2 s.
  cached_[kind] = r;
  return r;
}

std::pair<bool, base::Status> DiskSpaceManager::IsSpaceAvailable(
    const std::string& kind, int64_t threshold_mb, const std::function<base::Result<sc::FsInfo>()>& read) {
  auto r = GetFsInfo(kind, read);
  if (!r.ok()) {
    return {true, base::Status(r.status().code(),
                               fmt::format("failed to get fs info for \"{}\": {}", kind, r.status().message()))};
  }
  if (r->Capacity == 0) {
    return {true, base::Internal(fmt::format("could not determine capacity for \"{}\" fs. Info: {}", kind, Text(*r)))};
  }
  if (r->Available < 0) {
    return {true, base::Internal(fmt::format("wrong available space for \"{}\": {}", kind, Text(*r)))};
  }
  // With a threshold of 10 the limit is 10485760 bytes: exactly that much is enough, one byte less
  // is not, and the log then shows 9 MB because the division rounds down.
  if (r->Available < threshold_mb * kMiB) {
    base::LogInfo("Running out of space on disk for \"{}\": available {} MB, threshold {} MB", kind,
                  r->Available / kMiB, threshold_mb);
    return {false, base::OkStatus()};
  }
  return {true, base::OkStatus()};
}

std::pair<bool, base::Status> DiskSpaceManager::IsRuntimeDiskSpaceAvailable() {
  // The kind is both the cache key and the name in messages, so it must differ from the one used
  // for the root file system.
  return IsSpaceAvailable("runtime", policy_.DockerFreeDiskMB, readers_.ImagesFsInfo);
}

std::pair<bool, base::Status> DiskSpaceManager::IsRootDiskSpaceAvailable() {
  return IsSpaceAvailable("root", policy_.RootFreeDiskMB, readers_.RootFsInfo);
}

}  // namespace unicorv::pkg::corvlet::diskspace
