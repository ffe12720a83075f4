/*
 * Keeps a table from volume name to the attached volume and the pods that have it mounted. A
 * volume has to be marked attached before a pod or a global mount can be recorded on it, and its
 * pods have to be removed before it can be deleted. Writers take the lock exclusively; readers
 * share it and return copies of the rows, so callers hold no reference into the table. Some
 * writers also run the change callback as they return.
 */
#include "pkg/corvlet/volumemanager/cache/actual_state_of_world.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings/quote.h"
#include "pkg/corvlet/volumemanager/cache/lookup.h"

namespace unicorv::pkg::corvlet::volumemanager::cache {

using base::strings::Quote;

// PodExistsInVolume puts these two kinds in its err field, so a caller can tell "attach first"
// from "mount again" without reading the message text.
bool IsVolumeNotAttachedError(const base::Status& err) { return base::Is(err, kErrVolumeNotAttached); }
bool IsRemountRequiredError(const base::Status& err) { return base::Is(err, kErrRemountRequired); }

namespace {
base::Status NoVolume(const oe::UniqueVolumeName& volume) {
  return base::NotFound(fmt::format("no volume with the name {} exists in the list of attached volumes", Quote(volume)));
}
}  // namespace

// Adds a volume, or only refreshes the device path of one already listed: its spec, pods and
// global mount flag stay. The node argument is ignored. Failing to find the plug-in or to derive a
// name returns early and leaves the table as it was.
base::Status ActualStateOfWorld::MarkVolumeAsAttached(const oe::UniqueVolumeName& volume, oe::SpecPtr spec,
                                                      const std::string&, const std::string& device_path) {
  base::WriterLock lock(mu_);
  // Declared after the lock, so it is destroyed first and the callback runs while mu_ is still
  // held. It fires on every return below, error returns included.
  Notice notice{on_change_};
  UNICORV_ASSIGN_OR_RETURN(auto plugin, PluginForSpec(*plugins_, *spec));
  oe::UniqueVolumeName name = volume;
  // An empty name means the caller has none yet, so it is derived from the plug-in and the spec;
  // for example, the fake disk plug-in with spec "disk-x" gives "fake.internal/disk/disk-x".
  if (name.empty()) {
    UNICORV_ASSIGN_OR_RETURN(name, UniqueNameFromSpec(*plugin, *spec));
  }
  // Looked up before the spec is moved into the new entry, since it needs the spec. A failed
  // look-up is not an error here: the volume is recorded as not attachable.
  auto attachable = plugins_->FindAttachablePluginBySpec(*spec);
  auto it = volumes_.find(name);
  if (it == volumes_.end()) {
    Volume v;
    v.spec = std::move(spec);
    v.plugin_name = plugin->GetPluginName();
    v.plugin_is_attachable = attachable.ok() && *attachable;
    v.device_path = device_path;
    volumes_.emplace(name, std::move(v));
    return base::OkStatus();
  }
  it->second.device_path = device_path;
  UNICORV_V(2)("Volume {} is already added to attachedVolume list, update device path {}", Quote(name),
               Quote(device_path));
  return base::OkStatus();
}

// Records that a pod has the volume set up. It needs the volume to be in the table already and
// returns NotFound otherwise, so a mount can never create a volume entry.
base::Status ActualStateOfWorld::AddPodToVolume(const oe::UniquePodName& pod, const std::string& pod_uid,
                                                const oe::UniqueVolumeName& volume,
                                                std::shared_ptr<volume::Mounter> mounter,
                                                const std::string& outer_volume_spec_name,
                                                const std::string& volume_gid_value) {
  base::WriterLock lock(mu_);
  Notice notice{on_change_};
  auto it = volumes_.find(volume);
  if (it == volumes_.end()) return NoVolume(volume);
  // A pod already listed keeps its first mounter, outer name and group id; the arguments of a
  // later call are dropped.
  auto [p, added] = it->second.pods.try_emplace(pod);
  if (added) p->second = MountedPod{pod_uid, std::move(mounter), outer_volume_spec_name, false, volume_gid_value};
  // Done for old entries as well as new ones: a repeated mount is what answers a remount request,
  // and without this PodExistsInVolume would keep reporting kErrRemountRequired.
  p->second.remount_required = false;
  return base::OkStatus();
}

// An unknown volume is an error, but a pod not listed on a known volume is not. The volume entry
// stays when its last pod goes, and GetUnmountedVolumes then returns it until DeleteVolume removes
// it.
base::Status ActualStateOfWorld::DeletePodFromVolume(const oe::UniquePodName& pod, const oe::UniqueVolumeName& volume) {
  base::WriterLock lock(mu_);
  auto it = volumes_.find(volume);
  if (it == volumes_.end()) return NoVolume(volume);
  it->second.pods.erase(pod);
  return base::OkStatus();
}

// Deleting a volume that is not listed succeeds, so a repeated call does no harm. The test for
// remaining pods and the erase share one lock, so no pod can be added between them.
base::Status ActualStateOfWorld::DeleteVolume(const oe::UniqueVolumeName& volume) {
  base::WriterLock lock(mu_);
  auto it = volumes_.find(volume);
  if (it == volumes_.end()) return base::OkStatus();
  if (!it->second.pods.empty()) {
    return base::FailedPrecondition(
        fmt::format("failed to DeleteVolume {}, it still has {} mountedPods", Quote(volume), it->second.pods.size()));
  }
  volumes_.erase(it);
  return base::OkStatus();
}

base::Status ActualStateOfWorld::SetVolumeGloballyMounted(const oe::UniqueVolumeName& volume, bool mounted) {
  base::WriterLock lock(mu_);
  Notice notice{on_change_};
  auto it = volumes_.find(volume);
  if (it == volumes_.end()) return NoVolume(volume);
  it->second.globally_mounted = mounted;
  return base::OkStatus();
}

// Only sets a flag: the pod stays listed and its mounter is kept, until AddPodToVolume clears the
// flag. Pods other than the one named are not touched, even on a shared volume.
void ActualStateOfWorld::MarkRemountRequired(const oe::UniquePodName& pod) {
  base::WriterLock lock(mu_);
  for (auto& [name, v] : volumes_) {
    auto p = v.pods.find(pod);
    if (p == v.pods.end()) continue;
    auto plugin = plugins_->FindPluginBySpec(*v.spec);
    if (!plugin.ok() || !*plugin) {
      base::LogError("MarkRemountRequired failed to FindPluginBySpec for pod {} (podUid {}) volume: {} (volSpecName: {})",
                     Quote(pod), Quote(p->second.pod_uid), Quote(name), Quote(v.spec->Name()));
      // One volume whose plug-in cannot be found does not stop the others from being marked.
      continue;
    }
    if ((*plugin)->RequiresRemount()) p->second.remount_required = true;
  }
}

// Has four outcomes: volume not listed (false, kErrVolumeNotAttached), pod not listed (false, OK),
// pod listed (true, OK), and pod listed but flagged (true, kErrRemountRequired). An OK status
// alone therefore does not mean the pod has the volume; exists must be read too.
PodInVolume ActualStateOfWorld::PodExistsInVolume(const oe::UniquePodName& pod,
                                                  const oe::UniqueVolumeName& volume) const {
  base::ReaderLock lock(mu_);
  auto it = volumes_.find(volume);
  if (it == volumes_.end()) {
    return {false, "",
            base::Status(kErrVolumeNotAttached,
                         fmt::format("volumeName {} does not exist in the list of attached volumes", Quote(volume)))};
  }
  auto p = it->second.pods.find(pod);
  if (p != it->second.pods.end() && p->second.remount_required) {
    return {true, it->second.device_path,
            base::Status(kErrRemountRequired, fmt::format("volumeName {} is mounted to {} but should be remounted",
                                                          Quote(volume), Quote(pod)))};
  }
  return {p != it->second.pods.end(), it->second.device_path, base::OkStatus()};
}

bool ActualStateOfWorld::VolumeExists(const oe::UniqueVolumeName& volume) const {
  base::ReaderLock lock(mu_);
  return volumes_.count(volume) > 0;
}

AttachedVolume ActualStateOfWorld::Attached(const oe::UniqueVolumeName& name, const Volume& v) const {
  AttachedVolume a;
  a.VolumeName = name;
  a.VolumeSpec = v.spec;
  a.NodeName = node_name_;
  a.PluginIsAttachable = v.plugin_is_attachable;
  a.DevicePath = v.device_path;
  a.GloballyMounted = v.globally_mounted;
  return a;
}

// Joins the volume's fields with those of one pod on it. The inner name comes from the spec and
// the outer name from the mount call, so the two can differ.
oe::MountedVolume ActualStateOfWorld::Mounted(const oe::UniqueVolumeName& name, const Volume& v,
                                              const oe::UniquePodName& pod, const MountedPod& p) {
  return oe::MountedVolume{.PodName = pod,
                           .VolumeName = name,
                           .InnerVolumeSpecName = v.spec ? v.spec->Name() : "",
                           .OuterVolumeSpecName = p.outer_volume_spec_name,
                           .PluginName = v.plugin_name,
                           .PodUID = p.pod_uid,
                           .Mounter = p.mounter,
                           .VolumeGidValue = p.volume_gid_value};
}

std::vector<AttachedVolume> ActualStateOfWorld::GetGloballyMountedVolumes() const {
  base::ReaderLock lock(mu_);
  std::vector<AttachedVolume> out;
  for (const auto& [name, v] : volumes_) {
    if (v.globally_mounted) out.push_back(Attached(name, v));
  }
  return out;
}

std::vector<AttachedVolume> ActualStateOfWorld::GetUnmountedVolumes() const {
  base::ReaderLock lock(mu_);
  std::vector<AttachedVolume> out;
  for (const auto& [name, v] : volumes_) {
    if (v.pods.empty()) out.push_back(Attached(name, v));
  }
  return out;
}

// Gives one row per pod and volume pair, so a volume mounted by two pods appears twice; one with
// no pods does not appear.
std::vector<oe::MountedVolume> ActualStateOfWorld::GetMountedVolumes() const {
  base::ReaderLock lock(mu_);
  std::vector<oe::MountedVolume> out;
  for (const auto& [name, v] : volumes_) {
    for (const auto& [pod, p] : v.pods) out.push_back(Mounted(name, v, pod, p));
  }
  return out;
}

std::vector<oe::MountedVolume> ActualStateOfWorld::GetMountedVolumesForPod(const oe::UniquePodName& pod) const {
  base::ReaderLock lock(mu_);
  std::vector<oe::MountedVolume> out;
  for (const auto& [name, v] : volumes_) {
    if (auto p = v.pods.find(pod); p != v.pods.end()) out.push_back(Mounted(name, v, pod, p->second));
  }
  return out;
}

// A pod with several volumes is returned once. A pod leaves the result when its last volume is
// unmounted.
std::set<oe::UniquePodName> ActualStateOfWorld::GetPods() const {
  base::ReaderLock lock(mu_);
  std::set<oe::UniquePodName> out;
  for (const auto& [_, v] : volumes_) {
    for (const auto& [pod, _p] : v.pods) out.insert(pod);
  }
  return out;
}

}  // namespace unicorv::pkg::corvlet::volumemanager::cache
