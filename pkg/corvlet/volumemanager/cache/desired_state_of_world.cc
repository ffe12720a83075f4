/*
 * Keeps the volumes that should be mounted and, under each, the pods that want it. AddPodToVolume
 * works out the volume's name and files the pod under it; callers use the returned name for later
 * look-ups and removals. GetVolumesToMount flattens the table into one row per pod and volume. An
 * entry lives only while it has a pod, and one reader/writer lock covers the table.
 */
#include "pkg/corvlet/volumemanager/cache/desired_state_of_world.h"

#include <fmt/format.h>

#include "base/strings/quote.h"
#include "pkg/corvlet/volumemanager/cache/lookup.h"
#include "pkg/volume/util/util.h"

namespace unicorv::pkg::corvlet::volumemanager::cache {
namespace {

// Attachable only when the plug-in also hands out an attacher; a failed
// look-up means not attachable.
bool IsAttachableVolume(const volume::VolumePluginMgr& plugins, const volume::Spec& spec) {
  auto ap = plugins.FindAttachablePluginBySpec(spec);
  return ap.ok() && *ap && (*ap)->NewAttacher().ok();
}

}  // namespace

base::Result<oe::UniqueVolumeName> DesiredStateOfWorld::AddPodToVolume(const oe::UniquePodName& pod_name,
                                                                       std::shared_ptr<const v1::Pod> pod,
                                                                       oe::SpecPtr spec,
                                                                       const std::string& outer_volume_spec_name,
                                                                       const std::string& volume_gid_value) {
  base::WriterLock lock(mu_);
  UNICORV_ASSIGN_OR_RETURN(auto plugin, PluginForSpec(*plugins_, *spec));
  const bool attachable = IsAttachableVolume(*plugins_, *spec);
  oe::UniqueVolumeName name;
  // The name decides sharing. An attachable volume is named from its spec, so pods using it meet
  // in one entry; other volumes have the pod's name mixed in, so each pod gets its own.
  if (attachable) {
    UNICORV_ASSIGN_OR_RETURN(name, UniqueNameFromSpec(*plugin, *spec));
  } else {
    name = volume::util::GetUniqueVolumeNameForNonAttachableVolume(pod_name, *plugin, *spec);
  }
  auto [it, added] = volumes_.try_emplace(name);
  // The first pod settles these two values for the volume; pods added later do not change them.
  if (added) {
    it->second.plugin_is_attachable = attachable;
    it->second.volume_gid_value = volume_gid_value;
  }
  // Replaces any earlier record of this pod, so a repeated call refreshes the pod and spec. The
  // spec is moved only here, after the look-ups and naming that read it.
  it->second.pods[pod_name] = PodToMount{std::move(pod), std::move(spec), outer_volume_spec_name};
  return name;
}

void DesiredStateOfWorld::DeletePodFromVolume(const oe::UniquePodName& pod, const oe::UniqueVolumeName& volume) {
  base::WriterLock lock(mu_);
  auto it = volumes_.find(volume);
  if (it == volumes_.end()) return;
  it->second.pods.erase(pod);
  // Dropping the empty entry also drops its group id and in-use flag, so a pod added later starts
  // afresh.
  if (it->second.pods.empty()) volumes_.erase(it);
}

std::set<oe::UniquePodName> DesiredStateOfWorld::GetPods() const {
  base::ReaderLock lock(mu_);
  std::set<oe::UniquePodName> out;
  for (const auto& [_, v] : volumes_) {
    for (const auto& [pod, _p] : v.pods) out.insert(pod);
  }
  return out;
}

std::vector<oe::VolumeToMount> DesiredStateOfWorld::GetVolumesToMount() const {
  base::ReaderLock lock(mu_);
  std::vector<oe::VolumeToMount> out;
  for (const auto& [name, v] : volumes_) {
    for (const auto& [pod_name, p] : v.pods) {
      oe::VolumeToMount m;
      m.VolumeName = name;
      m.PodName = pod_name;
      m.VolumeSpec = p.spec;
      m.OuterVolumeSpecName = p.outer_volume_spec_name;
      m.Pod = p.pod;
      m.PluginIsAttachable = v.plugin_is_attachable;
      // Taken from the volume and not the pod, so all rows of a shared volume carry the same group
      // id.
      m.VolumeGidValue = v.volume_gid_value;
      m.ReportedInUse = v.reported_in_use;
      out.push_back(std::move(m));
    }
  }
  return out;
}

void DesiredStateOfWorld::MarkVolumesReportedInUse(const std::vector<oe::UniqueVolumeName>& reported) {
  // Built before the lock is taken, which keeps the copying out of the time that readers are shut
  // out.
  std::set<oe::UniqueVolumeName> set(reported.begin(), reported.end());
  base::WriterLock lock(mu_);
  // Writes every entry, so a volume missing from the list is reset to false.
  for (auto& [name, v] : volumes_) v.reported_in_use = set.count(name) > 0;
}

bool DesiredStateOfWorld::PodExistsInVolume(const oe::UniquePodName& pod, const oe::UniqueVolumeName& volume) const {
  base::ReaderLock lock(mu_);
  auto it = volumes_.find(volume);
  return it != volumes_.end() && it->second.pods.count(pod) > 0;
}

bool DesiredStateOfWorld::VolumeExists(const oe::UniqueVolumeName& volume) const {
  base::ReaderLock lock(mu_);
  return volumes_.count(volume) > 0;
}

}  // namespace unicorv::pkg::corvlet::volumemanager::cache
