/*
 * Mounts NFS exports for pods and recycles NFS persistent volumes through a pod. GetVolumeSource
 * finds the export in an inline or a persistent volume, NewMounter copies it into an NFSVolume,
 * and that object mounts it on the pod's volume directory with the host's mounter. Tear-down needs
 * only the pod's UID and the volume name. Recycling takes a separate path: a pod is made from the
 * configured template, pointed at the export and watched until it completes. Init must have stored
 * the host before any of this.
 */
#include "pkg/volume/nfs/nfs.h"

#include <fmt/format.h>

#include "base/log.h"
#include "pkg/util/strings/escape.h"
#include "pkg/volume/util/network_mount.h"
#include "pkg/volume/util/recycler.h"
#include "pkg/volume/util/util.h"

namespace unicorv::pkg::volume::nfs {

namespace {

// Points into the spec it was taken from, so it must not be kept longer than that spec's volume.
struct Source {
  const v1::NFSVolumeSource* nfs;
  bool read_only;
};

// An inline volume wins over a persistent one. The read-only flag comes from the NFS source for an
// inline volume but from the spec for a persistent one, whose source's own ReadOnly is not looked
// at.
base::Result<Source> GetVolumeSource(const Spec& spec) {
  if (spec.Volume && spec.Volume->VolumeSource.NFS) {
    return Source{&*spec.Volume->VolumeSource.NFS, spec.Volume->VolumeSource.NFS->ReadOnly};
  }
  if (spec.PersistentVolume && spec.PersistentVolume->Spec.PersistentVolumeSource.NFS) {
    return Source{&*spec.PersistentVolume->Spec.PersistentVolumeSource.NFS, spec.ReadOnly};
  }
  return base::InvalidArgument("Spec does not reference a NFS volume type");
}

class NFSVolume final : public Mounter, public Unmounter {
 public:
  NFSVolume(VolumeHost* host, pkg::util::exec::Interface* runner, std::string vol_name, std::string pod_uid)
      : host_(host), runner_(runner), vol_name_(std::move(vol_name)), pod_uid_(std::move(pod_uid)) {}

  // Set by NewMounter only. An unmounter leaves them empty, since tear-down works from the path
  // alone.
  std::string server, export_path;
  bool read_only = false;
  std::vector<std::string> mount_options;

  std::string GetPath() const override {
    return host_->GetPodVolumeDir(pod_uid_, pkg::util::strings::EscapeQualifiedNameForDisk(kPluginName), vol_name_);
  }
  base::Result<Metrics> GetMetrics() override { return MetricsNil().GetMetrics(); }
  Attributes GetAttributes() const override { return {read_only, false, false}; }
  // Both helpers have to be present, and the first one missing decides the error.
  base::Status CanMount() override {
    if (auto st = util::RequireBinary(*runner_, "/sbin/mount.nfs"); !st.ok()) return st;
    return util::RequireBinary(*runner_, "/sbin/mount.nfs4");
  }
  base::Status SetUp(std::optional<int64_t> fs_group) override { return SetUpAt(GetPath(), fs_group); }
  // The group is ignored: ownership on the export is not changed, in line with the attributes,
  // which report the volume as not managed.
  base::Status SetUpAt(const std::string& dir, std::optional<int64_t>) override {
    mount::Interface* mounter = host_->GetMounter();
    if (!mounter) return base::FailedPrecondition("NFS volumes need the host's mounter");
    auto mounted = util::PrepareNetworkMountDir(*mounter, dir, "NFS");
    if (!mounted.ok()) return mounted.status();
    // Already mounted, so a repeated set-up adds no second mount.
    if (*mounted) return base::OkStatus();
    std::vector<std::string> options;
    if (read_only) options.push_back("ro");
    options = util::JoinMountOptions(mount_options, options);
    // The source is server and path joined by a colon: "nas" and "/exports/a" give
    // "nas:/exports/a". After a failure the directory is cleaned up, and the caller gets the
    // mount's own error.
    if (auto st = mounter->Mount(server + ":" + export_path, dir, "nfs", options); !st.ok()) {
      util::CleanUpFailedMount(*mounter, dir);
      return st;
    }
    return base::OkStatus();
  }
  base::Status TearDown() override { return TearDownAt(GetPath()); }
  base::Status TearDownAt(const std::string& dir) override { return util::TearDownWithHostMounter(host_, dir); }

 private:
  VolumeHost* host_;
  // Borrowed from the plug-in, which has to outlive the volumes it makes; the same goes for the
  // host.
  pkg::util::exec::Interface* runner_;
  std::string vol_name_, pod_uid_;
};

class Plugin final : public PersistentVolumePlugin, public RecyclableVolumePlugin {
 public:
  Plugin(VolumeConfig config, std::shared_ptr<pkg::util::exec::Interface> runner)
      : config_(std::move(config)), runner_(std::move(runner)) {}

  bool CanSupport(const Spec& spec) const override { return GetVolumeSource(spec).ok(); }
  base::Result<Spec> ConstructVolumeSpec(const std::string& volume_name, const std::string&) const override {
    v1::Volume v;
    v.Name = volume_name;
    // Only the name is known here, so the server stays empty and the volume name takes the place
    // of the path. Such a spec satisfies CanSupport but does not name the real export.
    v.VolumeSource.NFS = v1::NFSVolumeSource{"", volume_name, false};
    return NewSpecFromVolume(v);
  }
  std::string GetPluginName() const override { return kPluginName; }
  base::Result<std::string> GetVolumeName(const Spec& spec) const override {
    auto src = GetVolumeSource(spec);
    if (!src.ok()) return src.status();
    // Built from the export and not from the volume's name, so two volumes on the same export
    // share one name. "nas" and "/exports/a" give "nas//exports/a", as the path brings its own
    // slash.
    return fmt::format("{}/{}", src->nfs->Server, src->nfs->Path);
  }
  base::Status Init(VolumeHost* host) override {
    host_ = host;
    return base::OkStatus();
  }
  base::Result<std::unique_ptr<Mounter>> NewMounter(const Spec& spec, std::shared_ptr<const v1::Pod> pod,
                                                    const VolumeOptions&) override {
    auto src = GetVolumeSource(spec);
    if (!src.ok()) return src.status();
    // Has to come before the pod's UID is read below.
    if (auto st = util::CheckMounterPod(pod.get(), spec, "NFS"); !st.ok()) return st;
    auto v = std::make_unique<NFSVolume>(host_, runner_.get(), spec.Name(), pod->ObjectMeta.UID);
    v->server = src->nfs->Server;
    v->export_path = src->nfs->Path;
    v->read_only = src->read_only;
    // Everything is copied out of the spec, so the mounter does not depend on it later.
    v->mount_options = util::MountOptionFromSpec(spec);
    return std::unique_ptr<Mounter>(std::move(v));
  }
  base::Result<std::unique_ptr<Unmounter>> NewUnmounter(const std::string& volume_name,
                                                        const std::string& pod_uid) override {
    // Both strings become elements of the path to unmount, so they are checked before an object
    // exists.
    if (auto st = util::ValidatePodVolumeNames(pod_uid, volume_name); !st.ok()) return st;
    return std::unique_ptr<Unmounter>(std::make_unique<NFSVolume>(host_, runner_.get(), volume_name, pod_uid));
  }
  bool RequiresRemount() const override { return false; }
  bool SupportsBulkVolumeVerification() const override { return false; }
  bool SupportsMountOption() const override { return true; }
  std::vector<std::string> GetAccessModes() const override { return {"ReadWriteOnce", "ReadOnlyMany", "ReadWriteMany"}; }

  base::Status Recycle(const std::string& pv_name, const Spec& spec, const RecycleEventRecorder& recorder) override {
    // An inline NFS volume passes CanSupport but cannot be recycled; only a persistent volume can.
    if (!spec.PersistentVolume || !spec.PersistentVolume->Spec.PersistentVolumeSource.NFS) {
      return base::InvalidArgument("spec.PersistentVolumeSource.NFS is nil");
    }
    auto pod = NewRecyclerPod(*spec.PersistentVolume, config_);
    if (!pod.ok()) return pod.status();
    // The pod is handed over, and the outcome of the recycling is the outcome of this call.
    // Without Init there is no host to give a client.
    return util::RecycleVolumeByWatchingPodUntilCompletion(pv_name, std::move(*pod), host_->GetCorvClient(), recorder);
  }

 private:
  // Matters to Recycle only. Without a pod template in it, mounting still works but recycling is
  // refused.
  VolumeConfig config_;
  std::shared_ptr<pkg::util::exec::Interface> runner_;
  VolumeHost* host_ = nullptr;
};

}  // namespace

base::Result<v1::Pod> NewRecyclerPod(const v1::PersistentVolume& pv, const VolumeConfig& config) {
  if (!pv.Spec.PersistentVolumeSource.NFS) return base::InvalidArgument("spec.PersistentVolumeSource.NFS is nil");
  // The first volume of the template is overwritten below, so a template without volumes is
  // refused here.
  if (!config.RecyclerPodTemplate || config.RecyclerPodTemplate->Spec.Volumes.empty()) {
    return base::FailedPrecondition("the NFS recycler pod template has no volume");
  }
  // Works on a copy, so the shared template stays unchanged for the next volume.
  v1::Pod pod = *config.RecyclerPodTemplate;
  // The time limit depends on the volume as well as on the configured minimum and increment, so it
  // is worked out anew for each pod.
  pod.Spec.ActiveDeadlineSeconds =
      util::CalculateTimeoutForVolume(config.RecyclerMinimumTimeout, config.RecyclerTimeoutIncrement, pv);
  pod.ObjectMeta.GenerateName = "pv-recycler-nfs-";
  const auto& nfs = *pv.Spec.PersistentVolumeSource.NFS;
  // Clears the whole source first; a different source set in the template would otherwise stay
  // beside the NFS one. Further volumes of the template are kept.
  pod.Spec.Volumes[0].VolumeSource = v1::VolumeSource{};
  // The last value makes the export writable for the pod, whatever the volume's own source says.
  pod.Spec.Volumes[0].VolumeSource.NFS = v1::NFSVolumeSource{nfs.Server, nfs.Path, false};
  return pod;
}

std::shared_ptr<VolumePlugin> ProbeVolumePlugin(VolumeConfig config,
                                                std::shared_ptr<pkg::util::exec::Interface> runner) {
  // A caller may pass its own runner; a null one is replaced, so the plug-in can dereference it
  // without a check.
  if (!runner) runner = std::shared_ptr<pkg::util::exec::Interface>(pkg::util::exec::New());
  return std::make_shared<Plugin>(std::move(config), std::move(runner));
}

}  // namespace unicorv::pkg::volume::nfs
