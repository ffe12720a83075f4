/*
 * Turns specs that name a GCE disk into the objects that attach, mount, provision and delete it.
 * ProbeVolumePlugin makes the plug-in, whose factory methods read the disk from the spec and hand
 * the host, the settings and, for attachers and detachers, the provider to the object they make.
 * The free functions for the disk source, by-id paths and node mount path are shared with the
 * attacher, so both sides agree on names. The plug-in needs its host set before the factories are
 * used.
 */
#include "pkg/volume/gce_pd/gce_pd.h"

#include <fmt/format.h>

#include <filesystem>
#include <thread>

#include "base/log.h"
#include "base/strings/quote.h"
#include "pkg/util/mount/mount.h"
#include "pkg/util/strings/escape.h"
#include "pkg/volume/gce_pd/plugin.h"
#include "pkg/volume/util/disk_mount.h"
#include "pkg/volume/util/util.h"

namespace unicorv::pkg::volume::gce_pd {

// The Source points into the spec or its persistent volume, so it must not outlive them. A pod's
// inline volume is looked at before a persistent volume.
base::Result<Source> GetVolumeSource(const Spec& spec) {
  if (spec.Volume && spec.Volume->VolumeSource.GCEPersistentDisk) {
    const auto& s = *spec.Volume->VolumeSource.GCEPersistentDisk;
    return Source{&s, s.ReadOnly};
  }
  if (spec.PersistentVolume && spec.PersistentVolume->Spec.PersistentVolumeSource.GCEPersistentDisk) {
    // For a persistent volume the read-only flag comes from the spec, not from the disk source as
    // it does for an inline volume.
    return Source{&*spec.PersistentVolume->Spec.PersistentVolumeSource.GCEPersistentDisk, spec.ReadOnly};
  }
  return base::InvalidArgument("Spec does not reference a GCE volume type");
}

// Blocks the caller while it retries. A null host, no provider and a provider of another kind all
// count as a miss. The pause follows every miss, the last included, so the default of 5 s means
// about 50 s before the error.
base::Result<gce::GCECloud*> GetCloud(VolumeHost* host, const Settings& settings) {
  for (int i = 0; i < 10; ++i) {
    cloudprovider::Interface* cloud = host ? host->GetCloudProvider() : nullptr;
    if (auto* c = dynamic_cast<gce::GCECloud*>(cloud)) return c;
    base::LogError("Failed to get GCE Cloud Provider. plugin.host.GetCloudProvider returned {} instead",
                   cloud ? cloud->ProviderName() : "<nil>");
    std::this_thread::sleep_for(settings.provider_retry_pause);
  }
  return base::FailedPrecondition("Failed to get GCE GCECloudProvider");
}

base::Result<std::string> MakeGlobalPDName(VolumeHost* host, const std::string& pd_name) {
  // Checked before joining, since a name such as ".." would otherwise climb out of "mounts" when
  // the path is normalised.
  UNICORV_RETURN_IF_ERROR(util::ValidatePathElement("GCE disk name", pd_name));
  return (std::filesystem::path(host->GetPluginDir(kPluginName)) / "mounts" / pd_name).lexically_normal().string();
}

// The order matters, as the attacher takes the first path that exists. "d1" with partition "2"
// gives google-d1-part2, then scsi-0Google_PersistentDisk_d1-part2.
std::vector<std::string> GetDiskByIdPaths(const std::string& pd_name, const std::string& partition) {
  std::vector<std::string> paths{std::string(kDiskByIdPath) + kDiskGooglePrefix + pd_name,
                                 std::string(kDiskByIdPath) + kDiskScsiGooglePrefix + pd_name};
  if (!partition.empty()) {
    for (auto& p : paths) p += kDiskPartitionSuffix + partition;
  }
  return paths;
}

namespace {

// The pod mount's lines in this plug-in's words.
util::DiskPodHooks PodHooks(const std::string& pd, bool read_only) {
  util::DiskPodHooks h = util::PlainDiskPodHooks();
  // The plain hook is moved into the new one before h.checked is overwritten, so it still runs
  // after the extra log line. The name and flag are captured by value because the hook outlives
  // this call.
  h.checked = [pd, read_only, plain = std::move(h.checked)](const std::string& dir,
                                                            const base::Result<bool>& not_mnt) {
    UNICORV_V(4)("GCE PersistentDisk set up: Dir ({}) PD name ({}) Mounted ({}) Error ({}), ReadOnly ({})", dir, base::strings::Quote(pd),
                 not_mnt.ok() && !*not_mnt, not_mnt.ok() ? "<nil>" : not_mnt.status().message(), read_only);
    plain(dir, not_mnt);
  };
  return h;
}

class Plugin final : public util::DiskPluginBase {
 public:
  explicit Plugin(Settings settings)
      : DiskPluginBase(kPluginName, kAccessModes, false), settings_(std::move(settings)) {}

  base::Result<std::string> GetVolumeName(const Spec& spec) const override {
    UNICORV_ASSIGN_OR_RETURN(auto src, GetVolumeSource(spec));
    // The bare disk name, which is also what Detach passes to the provider.
    return src.source->PDName;
  }
  // Tests the same two places as GetVolumeSource, so a spec accepted here also yields a source
  // there.
  bool CanSupport(const Spec& spec) const override {
    return (spec.PersistentVolume && spec.PersistentVolume->Spec.PersistentVolumeSource.GCEPersistentDisk) ||
           (spec.Volume && spec.Volume->VolumeSource.GCEPersistentDisk);
  }

  base::Result<std::unique_ptr<Mounter>> NewMounter(const Spec& spec, std::shared_ptr<const v1::Pod> pod,
                                                    const VolumeOptions&) override {
    UNICORV_ASSIGN_OR_RETURN(auto src, GetVolumeSource(spec));
    // The pods bind from this path, so MountDevice must have mounted the disk there before a pod's
    // SetUp can succeed.
    UNICORV_ASSIGN_OR_RETURN(auto global, MakeGlobalPDName(host_, src.source->PDName));
    return util::NewDiskMounter(host_, kPluginName, pod.get(), spec, global, src.read_only,
                                PodHooks(src.source->PDName, src.read_only));
  }
  // Only the disk name can be recovered from the mount path. The result is an inline volume, even
  // if the mount came from a persistent volume, and its other disk fields keep their defaults.
  base::Result<Spec> ConstructVolumeSpec(const std::string& volume_name, const std::string& mount_path) const override {
    UNICORV_ASSIGN_OR_RETURN(std::string pd, util::DiskNameFromPodMount(host_, kPluginName, mount_path));
    v1::Volume v;
    v.Name = volume_name;
    v.VolumeSource.GCEPersistentDisk.emplace().PDName = pd;
    return NewSpecFromVolume(v);
  }

  base::Result<std::unique_ptr<Attacher>> NewAttacher() override {
    // Can block for all of GetCloud's retries.
    UNICORV_ASSIGN_OR_RETURN(auto* cloud, GetCloud(host_, settings_));
    return gce_pd::NewAttacher(host_, cloud, settings_);
  }
  base::Result<std::unique_ptr<Detacher>> NewDetacher() override {
    UNICORV_ASSIGN_OR_RETURN(auto* cloud, GetCloud(host_, settings_));
    return gce_pd::NewDetacher(host_, cloud);
  }

  base::Result<std::unique_ptr<Deleter>> NewDeleter(const Spec& spec) override {
    // An inline disk is refused: only persistent volumes can be deleted through the plug-in.
    if (!spec.PersistentVolume || !spec.PersistentVolume->Spec.PersistentVolumeSource.GCEPersistentDisk) {
      return base::InvalidArgument("spec.PersistentVolumeSource.GCEPersistentDisk is nil");
    }
    return gce_pd::NewDeleter(host_, settings_, spec.Name(),
                              spec.PersistentVolume->Spec.PersistentVolumeSource.GCEPersistentDisk->PDName);
  }
  base::Result<std::unique_ptr<Provisioner>> NewProvisioner(const VolumeOptions& options) override {
    return gce_pd::NewProvisioner(host_, settings_, options);
  }

 private:
  Settings settings_;
};

}  // namespace

std::shared_ptr<VolumePlugin> ProbeVolumePlugin(Settings settings) {
  // Filled in before the plug-in copies the settings, so every attacher it makes has a runner for
  // udevadm.
  if (!settings.runner) settings.runner = pkg::util::exec::New();
  return std::make_shared<Plugin>(std::move(settings));
}

}  // namespace unicorv::pkg::volume::gce_pd
