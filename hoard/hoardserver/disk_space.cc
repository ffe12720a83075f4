/*
 * Decides whether the store may take writes, from measured free space and from two flags that are
 * set from outside when the log or the backend runs out of room. Check is the entry point: it
 * measures again once the interval has passed, then refuses if one of the three conditions holds.
 * The flags are atomics, so Check takes the mutex only when a measurement is due; Shortage takes
 * it to read the text that Measure wrote.
 */
#include "hoard/hoardserver/disk_space.h"

#include <errno.h>
#include <sys/statvfs.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.h"
#include "hoard/hoardserver/errors.h"

namespace unicorv::hoard::hoardserver {

base::Result<int64_t> DiskSpaceGuard::StatvfsFreeBytes(const std::string& dir) {
  struct statvfs st{};
  if (::statvfs(dir.c_str(), &st) != 0) return base::ErrnoStatus(errno, "statvfs " + dir);
  // `f_bavail` counts the blocks open to unprivileged users, in units of `f_frsize`: 1000 blocks
  // of 4096 bytes give 4096000. Both are widened before the product is taken.
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

DiskSpaceGuard::DiskSpaceGuard(std::vector<std::string> dirs, int64_t reserve, FreeBytes free,
                               std::chrono::milliseconds interval, const base::clock::PassiveClock& clock)
    : dirs_(std::move(dirs)), reserve_(reserve), free_(std::move(free)), interval_(interval), clock_(clock) {}

int64_t DiskSpaceGuard::SteadyNs() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.SteadyNow().time_since_epoch()).count();
}

base::Status DiskSpaceGuard::Check() {
  // Read without the lock, so several threads may get past this at once; Measure tests the time
  // again under the lock and only one of them measures. A reserve of 0 turns measuring off, while
  // the two flags still count.
  if (reserve_ > 0 && SteadyNs() >= next_ns_.load(std::memory_order_relaxed)) Measure();
  if (below_.load() || log_full_.load() || backend_full_.load()) return ErrNoDiskSpace();
  return base::OkStatus();
}

void DiskSpaceGuard::SetLogFull(bool full) { log_full_ = full; }

void DiskSpaceGuard::SetBackendFull(bool full) { backend_full_ = full; }

std::string DiskSpaceGuard::Shortage() const {
  {
    // The lock covers copying the text, which Measure rewrites as a whole.
    base::MutexLock lock(mu_);
    if (below_.load() && !below_text_.empty()) return below_text_;
  }
  const std::string dirs = fmt::format("{}", fmt::join(dirs_, ", "));
  if (log_full_.load()) return "the log found no space to save its writes under " + dirs;
  if (backend_full_.load()) return "the backend found no space to save its changes under " + dirs;
  return "";
}

void DiskSpaceGuard::Measure() {
  base::MutexLock lock(mu_);
  const int64_t now = SteadyNs();
  if (now < next_ns_.load()) return;  // measured meanwhile
  next_ns_ = now + std::chrono::duration_cast<std::chrono::nanoseconds>(interval_).count();
  bool below = false;
  std::string where;
  int64_t least = 0;
  for (const std::string& dir : dirs_) {
    base::Result<int64_t> free = free_(dir);
    // A directory whose query fails is passed over and does not count as short. Free space equal
    // to the reserve is enough.
    if (!free.ok() || *free >= reserve_) continue;
    // Keeps the directory with the least room: with a reserve of 100 and 40 and 20 bytes free, the
    // text names the one with 20.
    if (!below || *free < least) {
      least = *free;
      where = dir;
    }
    below = true;
  }
  below_text_ = below ? fmt::format("{} bytes free under {}, less than the {} the store keeps in reserve", least,
                                    where, reserve_)
                      : "";
  // Compares with the previous result, so a message is logged only on a change and not at each
  // interval. `below_` must therefore be stored after this.
  if (below && !below_.load()) {
    base::LogError("{}: writes are refused until space is freed", below_text_);
  } else if (!below && below_.load()) {
    base::LogInfo("the store's disk has room again: writes resume");
  }
  below_ = below;
}

}  // namespace unicorv::hoard::hoardserver
