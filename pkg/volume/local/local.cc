/*
 * Bind-mounts a node directory named by a persistent volume onto a pod's volume directory and
 * takes it off again. The plug-in turns a spec or a volume name into a LocalVolume, which acts as
 * mounter or unmounter and reaches the mount table through the host's mounter. Init has to store
 * the host first, since both the pod path and the mounter come from it. Set-up can be repeated: a
 * directory already mounted is left as it is, and after a failed mount the leftovers are cleared
 * as far as possible before the error is returned.
 */
#include "pkg/volume/local/local.h"

#include <fmt/format.h>

#include <filesystem>

#include "base/log.h"
#include "base/strings/quote.h"
#include "pkg/util/strings/escape.h"
#include "pkg/volume/util/disk_mount.h"
#include "pkg/volume/util/util.h"

namespace unicorv::pkg::volume::local {

namespace {

namespace fs = std::filesystem;

// One class fills both roles. An unmounter is built with an empty global path, which only SetUpAt
// reads, so it can tear down but its set-up is refused.
class LocalVolume final : public Mounter, public Unmounter {
 public:
  LocalVolume(VolumeHost* host, std::string vol_name, std::string pod_uid, std::string global_path, bool read_only)
      : host_(host),
        vol_name_(std::move(vol_name)),
        pod_uid_(std::move(pod_uid)),
        global_path_(std::move(global_path)),
        read_only_(read_only) {}

  // The plug-in name holds a slash, so it is escaped into a single path element:
  // "corvane.internal/local-volume" becomes "corvane.internal~local-volume" under the pod's
  // volumes directory.
  std::string GetPath() const override {
    return host_->GetPodVolumeDir(pod_uid_, pkg::util::strings::EscapeQualifiedNameForDisk(kPluginName), vol_name_);
  }
  base::Result<Metrics> GetMetrics() override { return MetricsNil().GetMetrics(); }
  base::Status CanMount() override { return base::OkStatus(); }
  // The second value, Managed, is the opposite of the first: a read-only volume is not managed, in
  // step with SetUpAt, which leaves its ownership alone.
  Attributes GetAttributes() const override { return {read_only_, !read_only_, true}; }
  base::Status SetUp(std::optional<int64_t> fs_group) override { return SetUpAt(GetPath(), fs_group); }

  base::Status SetUpAt(const std::string& dir, std::optional<int64_t> fs_group) override {
    // Both path checks come before anything is created, so a refused path leaves no directory
    // behind.
    if (global_path_.empty()) {
      return base::InvalidArgument(fmt::format("LocalVolume volume {} path is empty", base::strings::Quote(vol_name_)));
    }
    if (auto st = util::ValidatePathNoBacksteps(global_path_); !st.ok()) {
      return base::InvalidArgument(fmt::format("invalid path: {} {}", global_path_, st.message()));
    }
    mount::Interface* mounter = host_->GetMounter();
    if (!mounter) return base::FailedPrecondition("local volumes need a mounter");
    // False means already mounted and ends the set-up with success, true means a plain directory,
    // and NotFound means the directory has yet to be made. Any other error stops the set-up,
    // because a mount could otherwise be stacked on an unknown state.
    auto not_mnt = mounter->IsNotMountPoint(dir);
    UNICORV_V(4)("LocalVolume mount setup: PodDir({}) VolDir({}) Mounted({}) Error({}), ReadOnly({})", dir,
                 global_path_, not_mnt.ok() && !*not_mnt, not_mnt.ok() ? "<nil>" : not_mnt.status().message(),
                 read_only_);
    if (!not_mnt.ok() && not_mnt.status().code() != base::Code::kNotFound) {
      base::LogError("cannot validate mount point: {} {}", dir, not_mnt.status().message());
      return not_mnt.status();
    }
    if (not_mnt.ok() && !*not_mnt) return base::OkStatus();
    if (auto st = util::MakeDir0750(dir); !st.ok()) {
      base::LogError("mkdir failed on disk {} ({})", dir, st.message());
      return st;
    }
    std::vector<std::string> options{"bind"};
    if (read_only_) options.push_back("ro");
    UNICORV_V(4)("attempting to mount {}", dir);
    if (auto st = mounter->Mount(global_path_, dir, "", options); !st.ok()) {
      base::LogError("Mount of volume {} failed: {}", dir, st.message());
      CleanUpFailedMount(*mounter, dir);
      return st;
    }
    // Ownership comes after the mount, so that it reaches the mounted files and not the empty
    // directory underneath. A read-only mount would refuse such changes.
    if (read_only_) return base::OkStatus();
    return util::SetVolumeOwnership(*this, fs_group);
  }

  base::Status TearDown() override { return TearDownAt(GetPath()); }
  base::Status TearDownAt(const std::string& dir) override {
    UNICORV_V(4)("Unmounting volume {} at path {}\n", base::strings::Quote(vol_name_), base::strings::Quote(dir));
    mount::Interface* mounter = host_->GetMounter();
    if (!mounter) return base::FailedPrecondition("local volumes need a mounter");
    // A directory that is already gone counts as torn down, so a repeated call succeeds.
    return util::UnmountMountPoint(dir, *mounter, true);
  }

 private:
  // A half-made mount is undone; the mount's own error is what counts.
  static void CleanUpFailedMount(mount::Interface& mounter, const std::string& dir) {
    // Each uncertain answer returns early and leaves the directory in place; the removal is
    // reached only once dir is known not to be a mount point.
    auto not_mnt = mounter.IsNotMountPoint(dir);
    if (!not_mnt.ok()) {
      base::LogError("IsNotMountPoint check failed: {}", not_mnt.status().message());
      return;
    }
    if (!*not_mnt) {
      if (auto st = mounter.Unmount(dir); !st.ok()) {
        base::LogError("Failed to unmount: {}", st.message());
        return;
      }
      // Mounts can be stacked on one directory, so a successful unmount does not prove that none
      // is left.
      auto again = mounter.IsNotMountPoint(dir);
      if (!again.ok()) {
        base::LogError("IsNotMountPoint check failed: {}", again.status().message());
        return;
      }
      if (!*again) {
        base::LogError("{} is still mounted, despite call to unmount().  Will try again next sync loop.", dir);
        return;
      }
    }
    // The error_code form does not throw, and a failed removal is ignored.
    std::error_code ec;
    fs::remove(dir, ec);  // only when empty
  }

  // Borrowed from the plug-in; the host has to outlive this object.
  VolumeHost* host_;
  std::string vol_name_, pod_uid_, global_path_;
  bool read_only_;
};

class Plugin final : public PersistentVolumePlugin {
 public:
  // Only a persistent volume can carry a local source. NewMounter relies on this check when it
  // later dereferences PersistentVolume and Local.
  bool CanSupport(const Spec& spec) const override {
    return spec.PersistentVolume && spec.PersistentVolume->Spec.PersistentVolumeSource.Local.has_value();
  }
  base::Result<Spec> ConstructVolumeSpec(const std::string& volume_name, const std::string&) const override {
    auto pv = std::make_shared<v1::PersistentVolume>();
    pv->ObjectMeta.Name = volume_name;
    // The source is present but has no path, since only the volume's name is used here. That is
    // enough for CanSupport.
    pv->Spec.PersistentVolumeSource.Local.emplace();
    return NewSpecFromPersistentVolume(pv, false);
  }
  std::string GetPluginName() const override { return kPluginName; }
  base::Result<std::string> GetVolumeName(const Spec& spec) const override { return spec.Name(); }
  base::Status Init(VolumeHost* host) override {
    host_ = host;
    return base::OkStatus();
  }
  base::Result<std::unique_ptr<Mounter>> NewMounter(const Spec& spec, std::shared_ptr<const v1::Pod> pod,
                                                    const VolumeOptions&) override {
    if (!CanSupport(spec)) return base::InvalidArgument("Spec does not reference a Local volume type");
    if (!pod) return base::InvalidArgument("local volume mounter needs a pod");
    // Both names become path elements in GetPath, so a UID such as "../escape" is refused before a
    // mounter exists.
    if (auto st = util::ValidatePodVolumeNames(pod->ObjectMeta.UID, spec.Name()); !st.ok()) return st;
    return std::unique_ptr<Mounter>(std::make_unique<LocalVolume>(
        host_, spec.Name(), pod->ObjectMeta.UID, spec.PersistentVolume->Spec.PersistentVolumeSource.Local->Path,
        spec.ReadOnly));
  }
  base::Result<std::unique_ptr<Unmounter>> NewUnmounter(const std::string& volume_name,
                                                        const std::string& pod_uid) override {
    if (auto st = util::ValidatePodVolumeNames(pod_uid, volume_name); !st.ok()) return st;
    return std::unique_ptr<Unmounter>(std::make_unique<LocalVolume>(host_, volume_name, pod_uid, "", false));
  }
  bool RequiresRemount() const override { return false; }
  bool SupportsBulkVolumeVerification() const override { return false; }
  bool SupportsMountOption() const override { return false; }
  std::vector<std::string> GetAccessModes() const override { return {"ReadWriteOnce"}; }

 private:
  VolumeHost* host_ = nullptr;
};

}  // namespace

std::shared_ptr<VolumePlugin> ProbeVolumePlugin() { return std::make_shared<Plugin>(); }

}  // namespace unicorv::pkg::volume::local
