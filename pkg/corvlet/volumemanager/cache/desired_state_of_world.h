// The node's desired state of world: for every volume some pod on the node
// needs, the pods that need it with the pod, the spec and the name the pod
// gives the volume. The populator writes it, the reconciler reads it, the
// node status marks which volumes it has published as in use.
//
// Thread safety: one reader/writer lock over the whole table; results are
// fresh copies whose pod and spec references are shared and never changed.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "pkg/volume/util/operationexecutor/operation_executor.h"

namespace unicorv::pkg::corvlet::volumemanager::cache {

namespace volume = ::unicorv::pkg::volume;
namespace oe = ::unicorv::pkg::volume::util::operationexecutor;
namespace v1 = ::unicorv::pkg::api::v1;

class DesiredStateOfWorld {
 public:
  explicit DesiredStateOfWorld(const volume::VolumePluginMgr* plugins) : plugins_(plugins) {}

  // Adds (or refreshes) the pod's use of the volume and gives the volume's
  // unique name; nothing changes on failure.
  base::Result<oe::UniqueVolumeName> AddPodToVolume(const oe::UniquePodName& pod_name,
                                                    std::shared_ptr<const v1::Pod> pod, oe::SpecPtr spec,
                                                    const std::string& outer_volume_spec_name,
                                                    const std::string& volume_gid_value);
  // The volume goes with its last pod; unknown names are ignored.
  void DeletePodFromVolume(const oe::UniquePodName& pod, const oe::UniqueVolumeName& volume);
  std::set<oe::UniquePodName> GetPods() const;
  std::vector<oe::VolumeToMount> GetVolumesToMount() const;
  // Every volume's flag becomes whether it is listed.
  void MarkVolumesReportedInUse(const std::vector<oe::UniqueVolumeName>& reported);
  bool PodExistsInVolume(const oe::UniquePodName& pod, const oe::UniqueVolumeName& volume) const;
  bool VolumeExists(const oe::UniqueVolumeName& volume) const;

 private:
  struct PodToMount {
    std::shared_ptr<const v1::Pod> pod;
    oe::SpecPtr spec;
    std::string outer_volume_spec_name;
  };
  struct VolumeToMount {
    std::map<oe::UniquePodName, PodToMount> pods;
    bool plugin_is_attachable = false;
    std::string volume_gid_value;
    bool reported_in_use = false;
  };

  const volume::VolumePluginMgr* plugins_;
  mutable base::SharedMutex mu_;
  std::map<oe::UniqueVolumeName, VolumeToMount> volumes_ GUARDED_BY(mu_);
};

}  // namespace unicorv::pkg::corvlet::volumemanager::cache
