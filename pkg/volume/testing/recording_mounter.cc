/*
 * Keeps a mount table and a call log in memory, both under mu_. Mount appends an entry and Unmount
 * takes one away, so the table stays in mount order with the newest last, and the lookups answer
 * from it. Targets are checked against the real file system, but nothing is mounted there.
 */
#include "pkg/volume/testing/recording_mounter.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>

namespace unicorv::pkg::volume::testing {

base::Result<std::string> RecordingMounter::GetDeviceNameFromMount(const std::string& mount_path, const std::string&) {
  base::MutexLock l(mu_);
  for (const auto& mp : table_) {
    if (mp.Path == mount_path) return mp.Device;
  }
  // A path that is not in the table gives an empty name, not an error.
  return std::string();
}

base::Result<bool> RecordingMounter::IsLikelyNotMountPoint(const std::string& file) {
  struct stat st {};
  // The file must exist on disk even if the table lists it.
  if (stat(file.c_str(), &st) != 0) return base::NotFound(fmt::format("stat {}: no such file or directory", file));
  base::MutexLock l(mu_);
  for (const auto& mp : table_) {
    if (mp.Path == file) return false;
  }
  return true;
}

base::Result<std::vector<mount::MountPoint>> RecordingMounter::List() {
  base::MutexLock l(mu_);
  return table_;
}

base::Status RecordingMounter::Mount(const std::string& source, const std::string& target, const std::string& fstype,
                                     const std::vector<std::string>& options) {
  MountHook hook;
  {
    base::MutexLock l(mu_);
    log_.push_back(fmt::format("mount {} {} {} {}", source, target, fstype, fmt::join(options, ",")));
    // Copied out so that the hook runs without mu_ held and may itself call this mounter without
    // deadlock.
    hook = hook_;
  }
  if (hook) {
    // A mount refused here is in the log but not in the table.
    if (auto st = hook(source, target, fstype, options); !st.ok()) return st;
  }
  struct stat st {};
  if (stat(target.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::NotFound(fmt::format("mount point {} does not exist", target));
  }
  base::MutexLock l(mu_);
  table_.push_back({source, target, fstype, options, 0, 0});
  return base::OkStatus();
}

base::Status RecordingMounter::Unmount(const std::string& target) {
  base::MutexLock l(mu_);
  log_.push_back("unmount " + target);
  // Searches from the newest entry, so mounts stacked on one target come off in reverse order, one
  // per call.
  for (auto it = table_.rbegin(); it != table_.rend(); ++it) {
    if (it->Path == target) {
      // A reverse iterator's base is one past its element, so std::next steps back onto the entry
      // found.
      table_.erase(std::next(it).base());
      return base::OkStatus();
    }
  }
  return base::InvalidArgument(fmt::format("umount {}: not mounted", target));
}

void RecordingMounter::SetMountHook(MountHook hook) {
  base::MutexLock l(mu_);
  hook_ = std::move(hook);
}

void RecordingMounter::AddMountPoint(mount::MountPoint mp) {
  base::MutexLock l(mu_);
  table_.push_back(std::move(mp));
}

void RecordingMounter::Reset() {
  base::MutexLock l(mu_);
  table_.clear();
  log_.clear();
  hook_ = nullptr;
}

std::vector<std::string> RecordingMounter::Log() const {
  base::MutexLock l(mu_);
  return log_;
}

std::vector<mount::MountPoint> RecordingMounter::Table() const {
  base::MutexLock l(mu_);
  return table_;
}

}  // namespace unicorv::pkg::volume::testing
