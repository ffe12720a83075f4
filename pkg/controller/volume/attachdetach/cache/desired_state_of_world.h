// What the attach/detach controller wants attached where: per managed node
// the attachable volumes its scheduled pods use, and per volume those pods.
//
// Thread safety: one reader-writer lock held for each whole operation.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/status.h"
#include "pkg/volume/plugins.h"
#include "pkg/volume/util/operationexecutor/operation_executor.h"

namespace unicorv::pkg::controller::volume::attachdetach::cache {

namespace v1 = ::unicorv::pkg::api::v1;
using UniqueVolumeName = std::string;
using pkg::volume::util::operationexecutor::VolumeToAttach;

struct PodToAdd {
  std::shared_ptr<const v1::Pod> Pod;
  UniqueVolumeName VolumeName;
  std::string NodeName;
};

class DesiredStateOfWorld {
 public:
  explicit DesiredStateOfWorld(const pkg::volume::VolumePluginMgr* plugins) : plugins_(plugins) {}

  // The first flag given for a node stays.
  void AddNode(const std::string& node, bool keep_terminated_pod_volumes);
  base::Result<UniqueVolumeName> AddPod(const std::string& pod_name, std::shared_ptr<const v1::Pod> pod,
                                        std::shared_ptr<const pkg::volume::Spec> spec, const std::string& node);
  // Refused while the node still has volumes to attach.
  base::Status DeleteNode(const std::string& node);
  void DeletePod(const std::string& pod_name, const UniqueVolumeName& volume, const std::string& node);
  bool GetKeepTerminatedPodVolumesForNode(const std::string& node) const;
  std::map<std::string, PodToAdd> GetPodToAdd() const;
  std::vector<VolumeToAttach> GetVolumesToAttach() const;
  bool NodeExists(const std::string& node) const;
  void SetMultiAttachErrorReported(const UniqueVolumeName& volume, const std::string& node);
  bool VolumeExists(const UniqueVolumeName& volume, const std::string& node) const;

 private:
  struct Volume {
    std::shared_ptr<const pkg::volume::Spec> spec;
    std::map<std::string, std::shared_ptr<const v1::Pod>> pods;
    bool multi_attach_error_reported = false;
  };
  struct Node {
    bool keep_terminated_pod_volumes = false;
    std::map<UniqueVolumeName, Volume> volumes;
  };

  const pkg::volume::VolumePluginMgr* plugins_;
  mutable base::SharedMutex mu_;
  std::map<std::string, Node> nodes_ GUARDED_BY(mu_);
};

}  // namespace unicorv::pkg::controller::volume::attachdetach::cache
