/*
 * Gives a pod a scratch directory on the node's disk or on a tmpfs mounted over it, and removes it
 * again. Plugin checks the names and builds an EmptyDir, one class that acts as both mounter and
 * unmounter. Set-up consults the mount state and a ready marker kept apart from the volume, does
 * only the work still needed, and writes the marker last. Tear-down starts without a medium, reads
 * it from the mount and then deletes the tree. Init must run before a mounter or unmounter is
 * made, because EmptyDir's constructor already uses the host.
 */
#include "pkg/volume/empty_dir/empty_dir.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/log.h"
#include "base/strings/quote.h"
#include "pkg/util/removeall/removeall.h"
#include "pkg/util/strings/escape.h"
#include "pkg/volume/util/util.h"

namespace unicorv::pkg::volume::empty_dir {

namespace {

namespace fs = std::filesystem;

const std::string& EscapedName() {
  static const std::string name = pkg::util::strings::EscapeQualifiedNameForDisk(kPluginName);
  return name;
}

std::string SymbolicMode(mode_t m) {
  std::string s = S_ISDIR(m) ? "d" : "-";
  const char* rwx = "rwx";
  // Walks the nine permission bits from the owner's read bit down; (8 - i) % 3 picks the letter.
  // For 0750 the result is "-rwxr-x---", with a leading "d" only if the type bits are passed in
  // too.
  for (int i = 8; i >= 0; --i) s += (m & (1u << i)) ? rwx[(8 - i) % 3] : '-';
  return s;
}

// Two separate facts about a path: whether its file system is a tmpfs, and whether the path itself
// is a mount point.
struct Medium {
  bool memory = false;
  bool mount_point = false;
};

base::Result<Medium> GetMountMedium(mount::Interface& mounter, const std::string& path) {
  UNICORV_V(5)("Determining mount medium of {}", path);
  auto not_mnt = mounter.IsLikelyNotMountPoint(path);
  if (!not_mnt.ok()) {
    return base::Internal(
        fmt::format("IsLikelyNotMountPoint({}): {}", base::strings::Quote(path), not_mnt.status().message()));
  }
  struct statfs st {};
  if (statfs(path.c_str(), &st) != 0) {
    return base::Internal(fmt::format("statfs({}): {}", base::strings::Quote(path), std::strerror(errno)));
  }
  UNICORV_V(5)("Statfs_t of {}: {{Type:{:#x} Bsize:{} Blocks:{} Bfree:{} Bavail:{} Files:{} Ffree:{}}}", path,
               static_cast<unsigned long>(st.f_type), st.f_bsize, st.f_blocks, st.f_bfree, st.f_bavail, st.f_files,
               st.f_ffree);
  // statfs describes the file system that holds the path, so a plain directory somewhere inside a
  // tmpfs also reports memory. Only both flags together mean that a tmpfs is mounted on this very
  // path.
  return Medium{static_cast<long>(st.f_type) == kTmpfsMagic, !*not_mnt};
}

class Plugin;

class EmptyDir final : public Mounter, public Unmounter {
 public:
  // GetPath reads the host, the pod UID and the volume name, so metrics_ has to stay declared
  // after them: members are initialised in the order of their declaration.
  EmptyDir(VolumeHost* host, std::string pod_uid, std::string vol_name, std::string medium)
      : host_(host),
        pod_uid_(std::move(pod_uid)),
        vol_name_(std::move(vol_name)),
        medium_(std::move(medium)),
        metrics_(GetPath()) {}

  std::string GetPath() const override { return host_->GetPodVolumeDir(pod_uid_, EscapedName(), vol_name_); }
  base::Result<Metrics> GetMetrics() override { return metrics_.GetMetrics(); }
  base::Status CanMount() override { return base::OkStatus(); }
  Attributes GetAttributes() const override { return {false, true, true}; }
  base::Status SetUp(std::optional<int64_t> fs_group) override { return SetUpAt(GetPath(), fs_group); }

  base::Status SetUpAt(const std::string& dir, std::optional<int64_t> fs_group) override {
    mount::Interface* mounter = host_->GetMounter();
    bool mount_point = false;
    if (mounter) {
      auto not_mnt = mounter->IsLikelyNotMountPoint(dir);
      // A directory not found is normal on the first set-up and counts as no mount point. Other
      // errors stop here, before anything is created.
      if (!not_mnt.ok() && not_mnt.status().code() != base::Code::kNotFound) return not_mnt.status();
      mount_point = not_mnt.ok() && !*not_mnt;
    }
    // The marker lives in the pod's plug-in directory, not in the volume, so the pod never sees it
    // among its files and removing the volume leaves it in place.
    const std::string ready_dir = host_->GetPodPluginDir(pod_uid_, EscapedName()) + "/" + vol_name_;
    if (util::IsReady(ready_dir)) {
      // The marker outlives a tear-down: a directory that is gone is made
      // again, so the same pod's volume can be set up after it was torn down.
      if (medium_.empty() && util::PathExists(dir).value_or(false)) return base::OkStatus();
      // For memory the marker alone is not enough. If the tmpfs has gone, for example after an
      // unmount, this test fails and set-up continues to mount it again.
      if (medium_ == kMediumMemory && mount_point) return base::OkStatus();
    }
    base::Status st;
    if (medium_.empty()) {
      st = SetUpDir(dir);
    } else if (medium_ == kMediumMemory) {
      st = SetUpTmpfs(dir);
    } else {
      st = base::InvalidArgument(fmt::format("unknown storage medium {}", base::strings::Quote(medium_)));
    }
    (void)util::SetVolumeOwnership(*this, fs_group);
    // Written only after success, so a failed attempt is repeated in full by the next call.
    if (st.ok()) util::SetReady(ready_dir);
    return st;
  }

  base::Status TearDown() override { return TearDownAt(GetPath()); }

  base::Status TearDownAt(const std::string& dir) override {
    auto exists = util::PathExists(dir);
    if (!exists.ok()) {
      return base::Internal(fmt::format("Error checking if path exists: {}", exists.status().message()));
    }
    // A missing directory counts as torn down, which lets a repeated tear-down succeed.
    if (!*exists) {
      base::LogWarning("Warning: Unmount skipped because path does not exist: {}", dir);
      return base::OkStatus();
    }
    if (mount::Interface* mounter = host_->GetMounter()) {
      auto medium = GetMountMedium(*mounter, dir);
      if (!medium.ok()) return medium.status();
      if (medium->mount_point && medium->memory) {
        // An unmounter is built with an empty medium, so the real one is learnt here from the
        // mount. The unmount has to precede the removal below, since a directory that is still a
        // mount point cannot be removed.
        medium_ = kMediumMemory;
        if (auto st = mounter->Unmount(dir); !st.ok()) return st;
      }
    }
    // Never descends into a file system mounted below the volume.
    pkg::util::removeall::DeviceMountChecker checker;
    return pkg::util::removeall::RemoveAllOneFilesystem(checker, dir);
  }

 private:
  static base::Status SetUpDir(const std::string& dir) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return base::Internal(fmt::format("mkdir {}: {}", dir, ec.message()));
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0) return base::Internal(fmt::format("lstat {}: {}", dir, std::strerror(errno)));
    // The umask reduces the mode of a new directory: with 022 it comes out as 0755. The explicit
    // chmod is not subject to the umask and brings it to 0777.
    if ((st.st_mode & 07777) != 0777) {
      if (chmod(dir.c_str(), 0777) != 0) return base::Internal(fmt::format("chmod {}: {}", dir, std::strerror(errno)));
      if (lstat(dir.c_str(), &st) != 0) return base::Internal(fmt::format("lstat {}: {}", dir, std::strerror(errno)));
      // A mode that is still different after a successful chmod is logged but does not fail the
      // set-up.
      if ((st.st_mode & 07777) != 0777) {
        base::LogError("Expected directory {} permissions to be: {}; got: {}", base::strings::Quote(dir),
                       SymbolicMode(0777), SymbolicMode(st.st_mode & 0777));
      }
    }
    return base::OkStatus();
  }

  base::Status SetUpTmpfs(const std::string& dir) {
    mount::Interface* mounter = host_->GetMounter();
    if (!mounter) return base::FailedPrecondition("memory storage requested, but mounter is nil");
    // The directory must exist first, both as the target of the mount and for the statfs check
    // that follows.
    if (auto st = SetUpDir(dir); !st.ok()) return st;
    auto medium = GetMountMedium(*mounter, dir);
    if (!medium.ok()) return medium.status();
    // Avoids stacking a second tmpfs over the first, which would hide the files already there.
    if (medium->mount_point && medium->memory) return base::OkStatus();
    UNICORV_V(3)("pod {}: mounting tmpfs for volume {}", pod_uid_, vol_name_);
    return mounter->Mount("tmpfs", dir, "tmpfs", {});
  }

  VolumeHost* host_;
  std::string pod_uid_, vol_name_, medium_;
  MetricsDu metrics_;
};

base::Status NotEmptyDir() { return base::InvalidArgument("Spec does not reference an EmptyDir volume type"); }

class Plugin final : public VolumePlugin {
 public:
  bool CanSupport(const Spec& spec) const override { return spec.Volume && spec.Volume->VolumeSource.EmptyDir; }
  base::Result<Spec> ConstructVolumeSpec(const std::string& volume_name, const std::string&) const override {
    v1::Volume v;
    v.Name = volume_name;
    v.VolumeSource.EmptyDir.emplace();
    return NewSpecFromVolume(v);
  }
  std::string GetPluginName() const override { return kPluginName; }
  base::Result<std::string> GetVolumeName(const Spec& spec) const override {
    if (!CanSupport(spec)) return NotEmptyDir();
    return spec.Name();
  }
  base::Status Init(VolumeHost* host) override {
    host_ = host;
    return base::OkStatus();
  }
  base::Result<std::unique_ptr<Mounter>> NewMounter(const Spec& spec, std::shared_ptr<const v1::Pod> pod,
                                                    const VolumeOptions&) override {
    if (!pod) return base::InvalidArgument("empty-dir mounter needs a pod");
    const std::string uid = pod->ObjectMeta.UID;
    // The UID and the volume name become elements of paths that are later created and deleted, so
    // they are checked before an EmptyDir exists.
    if (auto st = util::ValidatePodVolumeNames(uid, spec.Name()); !st.ok()) return st;
    std::string medium;
    if (spec.Volume && spec.Volume->VolumeSource.EmptyDir) medium = spec.Volume->VolumeSource.EmptyDir->Medium;
    return std::unique_ptr<Mounter>(std::make_unique<EmptyDir>(host_, uid, spec.Name(), medium));
  }
  base::Result<std::unique_ptr<Unmounter>> NewUnmounter(const std::string& volume_name,
                                                        const std::string& pod_uid) override {
    if (auto st = util::ValidatePodVolumeNames(pod_uid, volume_name); !st.ok()) return st;
    // No spec is at hand at this point, hence the empty medium; TearDownAt works it out from the
    // mount.
    return std::unique_ptr<Unmounter>(std::make_unique<EmptyDir>(host_, pod_uid, volume_name, ""));
  }
  bool RequiresRemount() const override { return false; }
  bool SupportsBulkVolumeVerification() const override { return false; }
  bool SupportsMountOption() const override { return false; }

 private:
  VolumeHost* host_ = nullptr;
};

}  // namespace

std::shared_ptr<VolumePlugin> ProbeVolumePlugin() { return std::make_shared<Plugin>(); }

}  // namespace unicorv::pkg::volume::empty_dir
