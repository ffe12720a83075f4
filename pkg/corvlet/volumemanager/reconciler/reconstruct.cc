// Rebuilding the caches from the pod directories after a restart: every
// volume directory that neither cache knows and no running operation
// touches is put back into both, so the usual passes unmount what no pod
// wants any more.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"
#include "base/strings/quote.h"
#include "pkg/corvlet/volumemanager/reconciler/reconciler.h"
#include "pkg/util/strings/escape.h"
#include "pkg/volume/util/util.h"

namespace unicorv::pkg::corvlet::volumemanager::reconciler {
namespace {

using base::strings::Quote;
namespace v1 = ::unicorv::pkg::api::v1;

// One name from a listing. is_dir means something only when the listing was asked for kinds;
// otherwise it stays false even for a directory.
struct Entry {
  std::string name;
  bool is_dir = false;
};

// The entries of `dir`; with `sorted`, in name order. The kind comes from
// lstat, so a link is never taken for a directory.
base::Result<std::vector<Entry>> ReadDir(const std::string& dir, bool with_kind, bool sorted) {
  DIR* d = opendir(dir.c_str());
  // Opening a plain file as a directory fails here too, which is how a stray file among the
  // plug-in directories gets skipped by the caller.
  if (!d) return base::Status(base::Code::kNotFound, fmt::format("open {}: {}", dir, strerror(errno)));
  std::vector<Entry> out;
  // A listing cut short by a read error is that error, not the entries
  // read so far: volumes missed here would be left unknown to both caches.
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared before each call because a failed fstatat in the previous round may have left a
    // value behind.
    errno = 0;
    dirent* e = readdir(d);
    if (!e) {
      // Saved before closedir, which may overwrite errno.
      if (int err = errno; err != 0) {
        closedir(d);
        return base::Status(base::Code::kUnknown, fmt::format("readdirent {}: {}", dir, strerror(err)));
      }
      break;
    }
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    Entry en{name, false};
    if (with_kind) {
      struct stat st;
      // An entry that cannot be examined, for instance because it has just vanished, counts as no
      // directory.
      en.is_dir = fstatat(dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back(std::move(en));
  }
  closedir(d);
  if (sorted) std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

}  // namespace

// Only a failure to list pods_dir itself is returned; failures further down lose just their own
// branch. For example, u1/volumes/fake.internal~disk/disk-r yields pod u1, plug-in
// fake.internal/disk and volume disk-r. Pods come in name order, which decides the winner when
// SyncStates finds one volume under two pods.
base::Result<std::vector<PodVolume>> GetVolumesFromPodDir(const std::string& pods_dir) {
  UNICORV_ASSIGN_OR_RETURN(auto pods, ReadDir(pods_dir, true, true));
  std::vector<PodVolume> out;
  for (const auto& pod : pods) {
    if (!pod.is_dir) continue;
    std::string volumes_dir = pods_dir + "/" + pod.name + "/volumes";
    auto plugins = ReadDir(volumes_dir, false, true);
    if (!plugins.ok()) {
      base::LogError("Could not read volume directory {}: {}", Quote(volumes_dir), plugins.status().message());
      continue;
    }
    for (const auto& plugin : *plugins) {
      std::string plugin_path = volumes_dir + "/" + plugin.name;
      auto names = ReadDir(plugin_path, false, false);
      if (!names.ok()) {
        base::LogError("Could not read volume plugin directory {}: {}", Quote(plugin_path), names.status().message());
        continue;
      }
      // Only the plug-in's lookup name is unescaped; mount_path keeps the escaped directory name,
      // as it must match the disk.
      std::string plugin_name = pkg::util::strings::UnescapeQualifiedNameForDisk(plugin.name);
      for (const auto& n : *names) out.push_back({pod.name, n.name, plugin_path + "/" + n.name, plugin_name});
    }
  }
  UNICORV_V(10)("Get volumes from pod directory {} ({} volumes)", Quote(pods_dir), out.size());
  return out;
}

// Works from the directory names alone and touches neither cache. The pod it makes carries nothing
// but its UID, and device_path stays empty until UpdateStates fills it.
base::Result<Reconciler::Reconstructed> Reconciler::ReconstructVolume(const PodVolume& v) const {
  // Names from disk become path elements again: each must be one plain element.
  UNICORV_RETURN_IF_ERROR(volume::util::ValidatePodVolumeNames(v.pod_name, v.volume_spec_name));
  UNICORV_ASSIGN_OR_RETURN(auto plugin, d_.plugins->FindPluginByName(v.plugin_name));
  UNICORV_ASSIGN_OR_RETURN(auto spec, plugin->ConstructVolumeSpec(v.volume_spec_name, v.mount_path));
  auto pod = std::make_shared<v1::Pod>();
  pod->ObjectMeta.UID = v.pod_name;
  auto attachable = d_.plugins->FindAttachablePluginByName(v.plugin_name);
  // A failed lookup and a null plug-in both mean that the volume is not attachable.
  bool is_attachable = attachable.ok() && *attachable;
  UNICORV_ASSIGN_OR_RETURN(auto volume_name, plugin->GetVolumeName(spec));
  // An attachable volume has one name for all pods, such as fake.internal/disk/disk-r. Any other
  // gets the pod in its name, such as fake.internal/plain/u1-plain-r, so equal directory names in
  // two pods stay apart.
  oe::UniqueVolumeName unique = is_attachable
                                    ? volume::util::GetUniqueVolumeName(v.plugin_name, volume_name)
                                    : volume::util::GetUniqueVolumeNameForNonAttachableVolume(v.pod_name, *plugin, spec);
  auto mounter = plugin->NewMounter(spec, pod, volume::VolumeOptions{});
  if (!mounter.ok()) {
    return base::Status(mounter.status().code(),
                        fmt::format("MountVolume.NewMounter failed for volume {} (spec.Name: {}) pod {} (UID: {}) with: {}",
                                    Quote(unique), Quote(spec.Name()), Quote(v.pod_name), Quote(pod->ObjectMeta.UID),
                                    mounter.status().message()));
  }
  Reconstructed r;
  r.volume_name = unique;
  r.pod_name = v.pod_name;
  // Moved only now, since the volume name, the mounter and the error text above still read spec.
  r.spec = std::make_shared<const volume::Spec>(std::move(spec));
  // Provisional: UpdateStates replaces it when the desired state has its own name for the volume.
  r.outer_volume_spec_name = v.volume_spec_name;
  r.pod = pod;
  r.plugin_is_attachable = is_attachable;
  r.mounter = std::move(*mounter);
  return r;
}

void Reconciler::SyncStates() {
  auto found = GetVolumesFromPodDir(o_.pods_dir);
  if (!found.ok()) {
    base::LogError("Cannot get volumes from disk {}", found.status().message());
    return;
  }
  std::map<oe::UniqueVolumeName, Reconstructed> volumes;
  for (const auto& pv : *found) {
    auto r = ReconstructVolume(pv);
    if (!r.ok()) {
      base::LogError("Could not construct volume information: {}", r.status().message());
      continue;
    }
    // Pending first: an operation that ends during the checks is still seen
    // by one of the cache tests.
    bool pending = d_.executor->IsOperationPending(r->volume_name, r->pod_name);
    bool in_desired = d_.dsw->PodExistsInVolume(r->pod_name, r->volume_name);
    bool in_actual = d_.asw->PodExistsInVolume(r->pod_name, r->volume_name).exists;
    // The first rebuild takes attachable volumes only, and takes them even if the desired state
    // wants them, because the actual state must learn that they are already mounted. Later
    // rebuilds take both kinds, but only what is wholly unknown. A disk that is desired but not in
    // the actual state is thus taken the first time and skipped afterwards.
    if (!StatesHasBeenSynced()) {
      if (in_actual || !r->plugin_is_attachable) continue;
    } else if (pending || in_desired || in_actual) {
      continue;
    }
    UNICORV_V(2)("Reconciler sync states: could not find pod information in desired or actual states or pending "
                 "operation, update it in both states: {} of pod {}",
                 Quote(r->volume_name), Quote(r->pod_name));
    // One entry per volume name: if u1 and u2 both hold disk-r, u2 comes later and replaces u1.
    // The pair of u1 stays unknown to the caches, so a later rebuild can still pick it up.
    volumes.insert_or_assign(r->volume_name, std::move(*r));
  }
  if (!volumes.empty()) UpdateStates(volumes);
}

// Completes the rebuilt entries first and records them afterwards, because the caches are given
// the device path and outer name as they stand at that moment.
void Reconciler::UpdateStates(std::map<oe::UniqueVolumeName, Reconstructed>& volumes) {
  auto node = d_.get_node ? d_.get_node(o_.node_name) : base::Result<v1::Node>(base::Unavailable("no API client"));
  if (!node.ok()) {
    // Not fatal: the volumes are still recorded, with empty device paths.
    base::LogError("updateStates in reconciler: could not get node status with error {}", node.status().message());
  } else {
    for (const auto& a : node->Status.VolumesAttached) {
      auto it = volumes.find(a.Name);
      // The node may list attached volumes that this rebuild did not collect.
      if (it == volumes.end()) continue;
      it->second.device_path = a.DevicePath;
      UNICORV_V(4)("Update devicePath from node status for volume ({}): {}", Quote(a.Name), Quote(a.DevicePath));
    }
  }
  for (const auto& m : d_.dsw->GetVolumesToMount()) {
    auto it = volumes.find(m.VolumeName);
    if (it == volumes.end()) continue;
    it->second.outer_volume_spec_name = m.OuterVolumeSpecName;
    UNICORV_V(4)("Update OuterVolumeSpecName from desired state for volume ({}): {}", Quote(m.VolumeName),
                 Quote(m.OuterVolumeSpecName));
  }
  // Each volume stands alone: a failed step skips its remaining steps and goes on with the next
  // volume. The desired state comes last, so a volume that the actual state refused is not added
  // there.
  for (auto& [name, r] : volumes) {
    if (auto st = d_.asw->MarkVolumeAsAttached(name, r.spec, "", r.device_path); !st.ok()) {
      base::LogError("Could not add volume information to actual state of world: {}", st.message());
      continue;
    }
    if (auto st = d_.asw->AddPodToVolume(r.pod_name, r.pod_name, name, r.mounter, r.outer_volume_spec_name, "");
        !st.ok()) {
      base::LogError("Could not add pod to volume information to actual state of world: {}", st.message());
      continue;
    }
    // Only attachable volumes have a device mount to record; this puts them among the globally
    // mounted volumes.
    if (r.plugin_is_attachable) {
      if (auto st = d_.asw->MarkDeviceAsMounted(name); !st.ok()) {
        base::LogError("Could not mark device is mounted to actual state of world: {}", st.message());
        continue;
      }
    }
    if (auto st = d_.dsw->AddPodToVolume(r.pod_name, r.pod, r.spec, r.outer_volume_spec_name, ""); !st.ok()) {
      base::LogError("Could not add pod to volume information to desired state of world: {}", st.status().message());
    }
  }
}

}  // namespace unicorv::pkg::corvlet::volumemanager::reconciler
