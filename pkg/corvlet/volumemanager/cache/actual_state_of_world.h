// The node's actual state of world: the volumes attached to this node (or,
// for volumes that need no attach, verified), whether each device is
// mounted at its global mount point, and the pods that have each volume set
// up with the mounter that did it. The executor's operations write it
// through the two updater contracts; the reconciler and the volume manager
// read it.
//
// Thread safety: one reader/writer lock over the whole table.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "base/mutex.h"
#include "pkg/volume/util/operationexecutor/operation_executor.h"

namespace unicorv::pkg::corvlet::volumemanager::cache {

namespace volume = ::unicorv::pkg::volume;
namespace oe = ::unicorv::pkg::volume::util::operationexecutor;

// PodExistsInVolume's two answers that ask the reconciler to act.
inline constexpr base::ErrorKind kErrVolumeNotAttached{base::Code::kNotFound, "volume not attached"};
inline constexpr base::ErrorKind kErrRemountRequired{base::Code::kFailedPrecondition, "remount required"};
bool IsVolumeNotAttachedError(const base::Status& err);
bool IsRemountRequiredError(const base::Status& err);

struct AttachedVolume : oe::AttachedVolume {
  bool GloballyMounted = false;
};

struct PodInVolume {
  bool exists = false;
  std::string device_path;
  base::Status err;
};

class ActualStateOfWorld final : public oe::ActualStateOfWorldMounterUpdater,
                                 public oe::ActualStateOfWorldAttacherUpdater {
 public:
  ActualStateOfWorld(std::string node_name, const volume::VolumePluginMgr* plugins)
      : node_name_(std::move(node_name)), plugins_(plugins) {}

  // Called (under this cache's lock, so it must not call back) whenever a
  // volume is attached or mounted, globally or for a pod; set before use.
  void SetOnChange(std::function<void()> f) { on_change_ = std::move(f); }

  base::Status AddPodToVolume(const oe::UniquePodName& pod, const std::string& pod_uid,
                              const oe::UniqueVolumeName& volume, std::shared_ptr<volume::Mounter> mounter,
                              const std::string& outer_volume_spec_name, const std::string& volume_gid_value);
  base::Status DeletePodFromVolume(const oe::UniquePodName& pod, const oe::UniqueVolumeName& volume);
  // Refused while pods still have the volume mounted.
  base::Status DeleteVolume(const oe::UniqueVolumeName& volume);
  base::Status SetVolumeGloballyMounted(const oe::UniqueVolumeName& volume, bool mounted);
  // The pod's volumes whose plug-in follows changing objects are set up again.
  void MarkRemountRequired(const oe::UniquePodName& pod);
  PodInVolume PodExistsInVolume(const oe::UniquePodName& pod, const oe::UniqueVolumeName& volume) const;
  bool VolumeExists(const oe::UniqueVolumeName& volume) const;

  std::vector<AttachedVolume> GetGloballyMountedVolumes() const;
  std::vector<oe::MountedVolume> GetMountedVolumes() const;
  std::vector<oe::MountedVolume> GetMountedVolumesForPod(const oe::UniquePodName& pod) const;
  std::set<oe::UniquePodName> GetPods() const;
  // Attached volumes no pod has mounted.
  std::vector<AttachedVolume> GetUnmountedVolumes() const;

  // The mounter updater.
  base::Status MarkDeviceAsMounted(const oe::UniqueVolumeName& volume) override {
    return SetVolumeGloballyMounted(volume, true);
  }
  base::Status MarkDeviceAsUnmounted(const oe::UniqueVolumeName& volume) override {
    return SetVolumeGloballyMounted(volume, false);
  }
  base::Status MarkVolumeAsMounted(const oe::UniquePodName& pod, const std::string& pod_uid,
                                   const oe::UniqueVolumeName& volume, std::shared_ptr<volume::Mounter> mounter,
                                   const std::string& outer_volume_spec_name,
                                   const std::string& volume_gid_value) override {
    return AddPodToVolume(pod, pod_uid, volume, std::move(mounter), outer_volume_spec_name, volume_gid_value);
  }
  base::Status MarkVolumeAsUnmounted(const oe::UniquePodName& pod, const oe::UniqueVolumeName& volume) override {
    return DeletePodFromVolume(pod, volume);
  }
  // The attacher updater; this cache holds this node's volumes only.
  base::Status MarkVolumeAsAttached(const oe::UniqueVolumeName& volume, oe::SpecPtr spec, const std::string& node,
                                    const std::string& device_path) override;
  void MarkVolumeAsDetached(const oe::UniqueVolumeName& volume, const std::string&) override {
    (void)DeleteVolume(volume);  // a volume still in use stays attached
  }
  void AddVolumeToReportAsAttached(const oe::UniqueVolumeName&, const std::string&) override {}

 private:
  struct MountedPod {
    std::string pod_uid;
    std::shared_ptr<volume::Mounter> mounter;
    std::string outer_volume_spec_name;
    bool remount_required = false;
    std::string volume_gid_value;
  };
  struct Volume {
    std::map<oe::UniquePodName, MountedPod> pods;
    oe::SpecPtr spec;
    std::string plugin_name;
    bool plugin_is_attachable = false;
    bool globally_mounted = false;
    std::string device_path;
  };
  AttachedVolume Attached(const oe::UniqueVolumeName& name, const Volume& v) const;
  static oe::MountedVolume Mounted(const oe::UniqueVolumeName& name, const Volume& v, const oe::UniquePodName& pod,
                                   const MountedPod& p);

  struct Notice {
    const std::function<void()>& f;
    ~Notice() {
      if (f) f();
    }
  };

  const std::string node_name_;
  const volume::VolumePluginMgr* plugins_;
  std::function<void()> on_change_;
  mutable base::SharedMutex mu_;
  std::map<oe::UniqueVolumeName, Volume> volumes_ GUARDED_BY(mu_);
};

}  // namespace unicorv::pkg::corvlet::volumemanager::cache
