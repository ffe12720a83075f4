/*
 * Takes a disk from attached device to directory in a pod, and back. Polling yields the path of a
 * device that is still appearing; the device is mounted once at a node-wide directory, and pods
 * get bind mounts of that directory. Both mount steps ask the mounter about their target first and
 * stop early when it is mounted, so the mount table, not this code, holds the state. Plug-ins
 * adjust wording and some outcomes through hooks, which the factories tie to a pod's directory.
 * Attachment checks stand apart: one function builds the query and another applies the provider's
 * answer to it.
 */
#include "pkg/volume/util/disk_mount.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/log.h"
#include "base/strings/quote.h"
#include "pkg/util/mount/safe_format_and_mount.h"
#include "pkg/util/strings/escape.h"
#include "pkg/volume/util/util.h"

namespace unicorv::pkg::volume::util {

namespace fs = std::filesystem;

// Walks the path one element at a time: "/a/b" gives "/", "/a" and "/a/b". EEXIST is passed over
// whatever the existing entry is, so the check after the loop is what catches a plain file at
// `dir`.
base::Status MakeDir0750(const std::string& dir) {
  // Each missing parent is made with 0750 as well (less the creation
  // mask), one at a time; those already there keep their modes.
  fs::path at;
  for (const auto& part : fs::path(dir)) {
    at /= part;
    if (part.empty() || ::mkdir(at.c_str(), 0750) == 0 || errno == EEXIST) continue;
    return base::Internal(fmt::format("mkdir {}: {}", at.string(), std::strerror(errno)));
  }
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    return base::Internal(fmt::format("mkdir {}: {}", dir, ec ? ec.message() : "not a directory"));
  }
  // mkdir applies the creation mask: under 077 the directory would come out as 0700. This call
  // asks for 0750 regardless of the mask, also when the directory existed before.
  chmod(dir.c_str(), 0750);
  return base::OkStatus();
}

// Handles three starting points: already mounted, which ends the call; directory present but not
// mounted; and directory missing, which is made and then treated as not mounted. `cleanup` is
// written only when a removal fails, so the caller should pass it in as ok.
base::Status MountDeviceOnce(mount::Interface& mounter, pkg::util::exec::Interface& runner, const std::string& device,
                             const std::string& global_dir, const std::string& fstype,
                             const std::vector<std::string>& options, base::Status* cleanup, bool* mounted) {
  if (mounted) *mounted = false;
  auto not_mnt = mounter.IsLikelyNotMountPoint(global_dir);
  if (!not_mnt.ok()) {
    if (not_mnt.status().code() != base::Code::kNotFound) return not_mnt.status();
    UNICORV_RETURN_IF_ERROR(MakeDir0750(global_dir));
    not_mnt = true;
  }
  if (!*not_mnt) return base::OkStatus();
  mount::SafeFormatAndMount disk(&mounter, &runner);
  if (auto st = disk.FormatAndMount(device, global_dir, fstype, options); !st.ok()) {
    std::error_code ec;
    // Removes an empty directory and does not descend into one with content. Such a failure goes
    // to `cleanup`, while the format or mount error stays the returned one.
    fs::remove(global_dir, ec);
    if (ec && cleanup) *cleanup = base::Internal(fmt::format("remove {}: {}", global_dir, ec.message()));
    return st;
  }
  if (mounted) *mounted = true;
  return base::OkStatus();
}

base::Result<bool> MountIsReadOnly(mount::Interface& mounter, const std::string& dir) {
  UNICORV_ASSIGN_OR_RETURN(auto mps, mounter.List());
  bool read_only = false;
  for (const auto& mp : mps) {
    if (!mounter.IsMountPointMatch(mp, dir)) continue;
    // There is no break on a match: a later entry for the same directory overwrites the earlier
    // answer, because the mount listed last lies on top. With "rw" listed first and "ro" second
    // the answer is true. Whole options are compared, so "errors=remount-ro" does not count.
    read_only = std::find(mp.Opts.begin(), mp.Opts.end(), "ro") != mp.Opts.end();
  }
  return read_only;
}

base::Status CheckDeviceMountWritable(mount::Interface& mounter, std::string_view plugin, const std::string& dir) {
  auto ro = MountIsReadOnly(mounter, dir);
  if (!ro.ok()) {
    base::LogWarning("{}: cannot tell whether the device mount {} is writable: {}", plugin, dir,
                     ro.status().message());
    return base::OkStatus();
  }
  if (!*ro) return base::OkStatus();
  base::LogError("{}: the device mount {} is read-only", plugin, dir);
  return base::FailedPrecondition(fmt::format(
      "{}: the device mount {} is read-only; a writable volume cannot be set up on it until it is unmounted", plugin,
      dir));
}

// The caller must have mounted `global_dir` already. The order matters: the writability check
// comes before the pod's directory is made, so a refusal leaves nothing behind to clean up, and
// ownership is set only after the bind, when `dir` shows the disk rather than the bare directory.
base::Status BindDiskIntoPod(mount::Interface& mounter, const std::string& global_dir, const std::string& dir,
                             bool read_only, const Mounter& volume, std::optional<int64_t> fs_group,
                             const DiskPodHooks& hooks) {
  auto not_mnt = mounter.IsLikelyNotMountPoint(dir);
  if (hooks.checked) {
    hooks.checked(dir, not_mnt);
  } else {
    UNICORV_V(4)("PersistentDisk set up: {} {} {}", dir, not_mnt.ok() && !*not_mnt,
                 not_mnt.ok() ? "<nil>" : not_mnt.status().message());
  }
  if (!not_mnt.ok() && not_mnt.status().code() != base::Code::kNotFound) {
    if (!hooks.checked) base::LogError("cannot validate mount point: {} {}", dir, not_mnt.status().message());
    return not_mnt.status();
  }
  // A repeated set-up ends here, ahead of the writability check, the ownership change and the
  // success line.
  if (not_mnt.ok() && !*not_mnt) return base::OkStatus();
  // A bind of a read-only node mount is read-only whatever its options.
  if (!read_only) UNICORV_RETURN_IF_ERROR(CheckDeviceMountWritable(mounter, "disk", global_dir));
  if (auto st = MakeDir0750(dir); !st.ok()) {
    if (hooks.mkdir_failed) hooks.mkdir_failed(dir, st);
    return st;
  }
  std::vector<std::string> options{"bind"};
  if (read_only) options.push_back("ro");
  if (hooks.mounting) hooks.mounting(dir);
  auto st = mounter.Mount(global_dir, dir, "", options);
  if (!st.ok()) {
    // The step's error is logged (or worded by the plug-in); the mount's is
    // returned unless the plug-in answers another.
    auto step = [&](BindCleanup at, const base::Status& err, std::string_view text) {
      if (hooks.cleanup) return hooks.cleanup(at, dir, st, err);
      if (!text.empty()) base::LogError("{}", text);
      return st;
    };
    // Only announces the start: the answer is dropped, and the status from a later step is the one
    // returned.
    step(BindCleanup::kStart, base::OkStatus(), "");
    auto again = mounter.IsLikelyNotMountPoint(dir);
    if (!again.ok()) {
      return step(BindCleanup::kCheck, again.status(),
                  fmt::format("IsLikelyNotMountPoint check failed for {}: {}", dir, again.status().message()));
    }
    // `dir` may be mounted even though Mount reported an error. The unmount has to succeed and be
    // confirmed by a second check before the directory is removed; otherwise the removal would be
    // aimed at a live mount of the shared disk.
    if (!*again) {
      if (auto u = mounter.Unmount(dir); !u.ok()) {
        return step(BindCleanup::kUnmount, u, fmt::format("failed to unmount {}: {}", dir, u.message()));
      }
      again = mounter.IsLikelyNotMountPoint(dir);
      if (!again.ok()) {
        return step(BindCleanup::kRecheck, again.status(),
                    fmt::format("IsLikelyNotMountPoint check failed for {}: {}", dir, again.status().message()));
      }
      if (!*again) {
        return step(BindCleanup::kStillMounted, base::OkStatus(),
                    fmt::format("{} is still mounted, despite call to unmount().  Will try again next sync loop.",
                                dir));
      }
    }
    std::error_code ec;
    fs::remove(dir, ec);  // the pod's own, now empty, directory only
    // After a removal attempt a hook hears either kRemove or kDone, not both. Without a hook a
    // failed removal goes unmentioned and the mount failure is logged as usual.
    if (ec && hooks.cleanup) return step(BindCleanup::kRemove, base::Internal(ec.message()), "");
    return step(BindCleanup::kDone, base::OkStatus(), fmt::format("Mount of disk {} failed: {}", dir, st.message()));
  }
  if (!read_only && hooks.manage_ownership) {
    if (auto own = SetVolumeOwnership(volume, fs_group); !own.ok()) {
      base::LogWarning("ownership of {} not set: {}", dir, own.message());
    }
  }
  if (hooks.success_line) {
    UNICORV_V(4)("Successfully mounted {}", dir);
  }
  return base::OkStatus();
}

// The returned function owns `done`, so it can outlive this call. Whatever the step, it hands back
// the mount's error; a step's own error never replaces it.
decltype(DiskPodHooks::cleanup) ShortBindCleanup(BindFailedLine done) {
  return [done = std::move(done)](BindCleanup step, const std::string& dir, const base::Status& mount_err,
                                  const base::Status& err) -> base::Status {
    switch (step) {
      case BindCleanup::kStart:
        break;
      case BindCleanup::kCheck:
      case BindCleanup::kRecheck:
        base::LogError("IsLikelyNotMountPoint check failed: {}", err.message());
        break;
      case BindCleanup::kUnmount:
        base::LogError("Failed to unmount: {}", err.message());
        break;
      case BindCleanup::kStillMounted:
        base::LogError("{} is still mounted, despite call to unmount().  Will try again next sync loop.", dir);
        break;
      case BindCleanup::kRemove:  // a failed removal is not reported
      case BindCleanup::kDone:
        if (done) done(dir, mount_err);
        break;
    }
    return mount_err;
  };
}

// Leaves before_set_up, set_up_done and tear_down empty and the flags at true, so the shared
// tear-down, ownership handling and success line still apply.
DiskPodHooks PlainDiskPodHooks() {
  DiskPodHooks h;
  h.checked = [](const std::string& dir, const base::Result<bool>& not_mnt) {
    if (!not_mnt.ok() && not_mnt.status().code() != base::Code::kNotFound) {
      base::LogError("cannot validate mount point: {} {}", dir, not_mnt.status().message());
    }
  };
  h.mkdir_failed = [](const std::string& dir, const base::Status& err) {
    base::LogError("mkdir failed on disk {} ({})", dir, err.message());
  };
  h.mounting = [](const std::string& dir) { UNICORV_V(4)("attempting to mount {}", dir); };
  h.cleanup = ShortBindCleanup([](const std::string& dir, const base::Status& mount_err) {
    base::LogError("Mount of disk {} failed: {}", dir, mount_err.message());
  });
  return h;
}

// Hooks run only once a mounter is found. set_up_done receives every result of the bind, including
// ok for a directory that was mounted already, and its return value becomes the result.
base::Status DiskPodVolume::SetUpAt(const std::string& dir, std::optional<int64_t> fs_group) {
  mount::Interface* mounter = host_->GetMounter();
  if (!mounter) return base::FailedPrecondition("disk volumes need the node's mounter");
  if (hooks_.before_set_up) hooks_.before_set_up(dir);
  auto st = BindDiskIntoPod(*mounter, global_dir_, dir, read_only_, *this, fs_group, hooks_);
  return hooks_.set_up_done ? hooks_.set_up_done(dir, std::move(st)) : st;
}

// Reads neither global_dir_ nor read_only_, so an unmounter can be built with an empty path and
// false.
base::Status DiskPodVolume::TearDownAt(const std::string& dir) {
  mount::Interface* mounter = host_->GetMounter();
  if (!mounter) return base::FailedPrecondition("disk volumes need the node's mounter");
  return hooks_.tear_down ? hooks_.tear_down(dir, *mounter) : UnmountPath(dir, *mounter);
}

// The pod is checked before its UID is read, and the names before they become part of a path. The
// volume keeps the bare `host` pointer, so the host must outlive it.
base::Result<std::unique_ptr<Mounter>> NewDiskMounter(VolumeHost* host, const std::string& plugin_name,
                                                      const v1::Pod* pod, const Spec& spec, std::string global_dir,
                                                      bool read_only, DiskPodHooks hooks) {
  if (!pod) return base::InvalidArgument(fmt::format("a {} mounter needs its pod", plugin_name));
  UNICORV_RETURN_IF_ERROR(ValidatePodVolumeNames(pod->ObjectMeta.UID, spec.Name()));
  return std::unique_ptr<Mounter>(std::make_unique<DiskPodVolume>(
      host, host->GetPodVolumeDir(pod->ObjectMeta.UID, pkg::util::strings::EscapeQualifiedNameForDisk(plugin_name),
                                  spec.Name()),
      std::move(global_dir), read_only, std::move(hooks)));
}

// Builds the directory from the same UID, escaped plug-in name and volume name as NewDiskMounter.
// The two must stay in step, or tear-down would work on a different directory from the one set up.
base::Result<std::unique_ptr<Unmounter>> NewDiskUnmounter(VolumeHost* host, const std::string& plugin_name,
                                                          const std::string& pod_uid, const std::string& volume_name,
                                                          DiskPodHooks hooks) {
  UNICORV_RETURN_IF_ERROR(ValidatePodVolumeNames(pod_uid, volume_name));
  return std::unique_ptr<Unmounter>(std::make_unique<DiskPodVolume>(
      host, host->GetPodVolumeDir(pod_uid, pkg::util::strings::EscapeQualifiedNameForDisk(plugin_name), volume_name),
      "", false, std::move(hooks)));
}

base::Status MountDiskDevice(VolumeHost* host, const Spec& spec, bool read_only, const std::string& device,
                             const std::string& global_dir, const std::string& fstype, base::Status* cleanup,
                             bool* mounted) {
  mount::Interface* mounter = host->GetMounter();
  if (!mounter) return base::FailedPrecondition("mounting a device needs the node's mounter");
  std::vector<std::string> options;
  if (read_only) options.push_back("ro");
  auto runner = pkg::util::exec::New();
  return MountDeviceOnce(*mounter, *runner, device, global_dir, fstype, MountOptionFromSpec(spec, options), cleanup,
                         mounted);
}

base::Status PrepareDeviceMountDir(VolumeHost* host, const std::string& global_dir, bool log_failed_make) {
  mount::Interface* mounter = host->GetMounter();
  if (!mounter) return base::OkStatus();
  auto not_mnt = mounter->IsLikelyNotMountPoint(global_dir);
  // Any answer, mounted or not, means the path was found; the mount state is left for
  // MountDeviceOnce to act on.
  if (not_mnt.ok()) return base::OkStatus();
  if (not_mnt.status().code() != base::Code::kNotFound) return not_mnt.status();
  base::Status made = MakeDir0750(global_dir);
  if (!made.ok() && log_failed_make) {
    base::LogError("Failed to create directory at {}. err: {}", base::strings::Quote(global_dir), made.message());
  }
  return made;
}

base::Status UnmountDiskDevice(mount::Interface* mounter, const std::string& global_dir) {
  if (!mounter) return base::FailedPrecondition("unmounting a device needs the node's mounter");
  return UnmountPath(global_dir, *mounter);
}

base::Result<std::vector<std::string>> DiskDeviceMountRefs(VolumeHost* host, const std::string& global_dir) {
  mount::Interface* mounter = host->GetMounter();
  if (!mounter) return base::FailedPrecondition("mount references need the node's mounter");
  return mount::GetMountRefs(*mounter, global_dir);
}

base::Result<std::string> DiskNameFromPodMount(VolumeHost* host, const std::string& plugin_name,
                                               const std::string& mount_path) {
  mount::Interface* mounter = host->GetMounter();
  if (!mounter) return base::FailedPrecondition("rebuilding a spec needs the node's mounter");
  return mounter->GetDeviceNameFromMount(mount_path, host->GetPluginDir(plugin_name));
}

// `result` and `by_name` hold bare pointers to the specs, so the caller must keep those alive as
// long as the query. A spec whose disk cannot be named is absent from `result`, which is not the
// same as false.
AttachQuery NewAttachQuery(const std::vector<std::shared_ptr<const Spec>>& specs,
                           const std::function<base::Result<std::string>(const Spec&)>& disk_name,
                           std::string_view log_prefix) {
  AttachQuery q;
  for (const auto& spec : specs) {
    auto name = disk_name(*spec);
    if (!name.ok()) {
      base::LogError("{}Error getting volume ({}) source : {}", log_prefix, base::strings::Quote(spec->Name()), name.status().message());
      continue;
    }
    q.result[spec.get()] = true;
    q.names.push_back(*name);
    q.by_name[*name] = spec.get();
  }
  return q;
}

// Only turns entries false. With disks a and b queried and the answer {a: false, c: false}, a
// becomes false, b stays true because the answer omits it, and c is skipped because the query does
// not know it.
void MarkDetached(AttachQuery& query, const std::map<std::string, bool>& answer, std::string_view log_prefix) {
  for (const auto& [name, attached] : answer) {
    auto it = query.by_name.find(name);
    if (attached || it == query.by_name.end()) continue;
    query.result[it->second] = false;
    UNICORV_V(2)("{}VolumesAreAttached: check volume {} (specName: {}) is no longer attached", log_prefix, base::strings::Quote(name),
                 base::strings::Quote(it->second->Name()));
  }
}

void RescanScsiHosts(const std::string& root, const std::function<void(const std::string&)>& asked) {
  std::error_code ec;
  // A scsi_host directory that is missing or unreadable sets `ec`, so the loop does not run and no
  // error is reported; a failing increment ends it the same way.
  for (fs::directory_iterator it(UnderRoot(root, "/sys/class/scsi_host"), ec), end; !ec && it != end;
       it.increment(ec)) {
    const fs::path scan = it->path() / "scan";
    std::ofstream(scan) << "- - -";
    if (asked) asked(scan.string());
  }
}

// PollForDevice treats the three outcomes differently: an error is reported and retried, an empty
// optional means not there yet and is retried silently, and a path ends the polling.
base::Result<std::optional<std::string>> ProbePath(const std::string& path) {
  auto exists = PathExists(path);
  if (!exists.ok()) return base::Internal(fmt::format("Error checking if path exists: {}", exists.status().message()));
  if (!*exists) return std::optional<std::string>();
  return std::optional<std::string>(path);
}

// Polls sit on a fixed grid from the start. An interval of 3 s and a timeout of 10 s give polls at
// 3, 6 and 9 s; the next would fall at 12 s, so the call waits until 10 s and fails. `interval`
// must be positive, since it is what carries `next` past the deadline.
base::Result<std::string> PollForDevice(const DeviceProbe& probe, std::chrono::nanoseconds interval,
                                        std::chrono::nanoseconds timeout, const std::string& timeout_message,
                                        const std::function<void(const base::Status&)>& on_error) {
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + timeout;
  for (auto next = start + interval;; next += interval) {
    if (next > deadline) {
      std::this_thread::sleep_until(deadline);
      return base::DeadlineExceeded(timeout_message);
    }
    // When a probe overruns its slot this returns at once, so late polls are caught up rather than
    // dropped.
    std::this_thread::sleep_until(next);
    auto found = probe();
    if (!found.ok()) {
      if (on_error) on_error(found.status());
      continue;
    }
    if (*found) return **found;
  }
}

}  // namespace unicorv::pkg::volume::util
