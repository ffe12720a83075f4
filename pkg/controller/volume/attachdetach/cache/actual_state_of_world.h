// What the attach/detach controller believes is attached where: per volume
// the nodes it is attached to (with the mounted flag the node reports and a
// detach request time), and per node the volumes to publish in the node's
// status, with a flag saying the published list is out of date.
//
// Thread safety: one reader-writer lock; every operation holds it for its
// whole run. Lists handed out are copies; specs inside are shared.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/mutex.h"
#include "base/status.h"
#include "pkg/volume/plugins.h"
#include "pkg/volume/util/operationexecutor/operation_executor.h"

namespace unicorv::pkg::controller::volume::attachdetach::cache {

namespace v1 = ::unicorv::pkg::api::v1;
using UniqueVolumeName = std::string;

struct AttachedVolume {
  UniqueVolumeName VolumeName;
  std::shared_ptr<const pkg::volume::Spec> VolumeSpec;  // may be none
  std::string NodeName;
  std::string DevicePath;
  bool MountedByNode = false;
  base::clock::Time DetachRequestedTime{};  // zero: none
};

class ActualStateOfWorld final : public pkg::volume::util::operationexecutor::ActualStateOfWorldAttacherUpdater {
 public:
  explicit ActualStateOfWorld(base::clock::Clock* clock = nullptr);

  // The node entry starts mounted; the volume joins the node's report set.
  // The volume keeps the name it is given (an empty one is refused), spec or
  // not; returns that name.
  base::Result<UniqueVolumeName> AddVolumeNode(const UniqueVolumeName& volume,
                                               std::shared_ptr<const pkg::volume::Spec> spec, const std::string& node,
                                               const std::string& device_path);
  // AddVolumeNode without its name.
  base::Status MarkVolumeAsAttached(const UniqueVolumeName& volume, std::shared_ptr<const pkg::volume::Spec> spec,
                                    const std::string& node, const std::string& device_path) override;
  void MarkVolumeAsDetached(const UniqueVolumeName& volume, const std::string& node) override;
  // Drops the node's entry (and the volume with its last one) and takes the
  // volume out of the node's report set; a volume not held changes nothing.
  void DeleteVolumeNode(const UniqueVolumeName& volume, const std::string& node);
  void AddVolumeToReportAsAttached(const UniqueVolumeName& volume, const std::string& node) override;
  base::Status RemoveVolumeFromReportAsAttached(const UniqueVolumeName& volume, const std::string& node) override;
  base::Status SetVolumeMountedByNode(const UniqueVolumeName& volume, const std::string& node, bool mounted,
                                      bool force);
  // The time since the first request (about zero on the first call).
  base::Result<base::clock::Duration> SetDetachRequestTime(const UniqueVolumeName& volume, const std::string& node);
  void ResetDetachRequestTime(const UniqueVolumeName& volume, const std::string& node);
  // Flags the node's published list; a node with no report record is
  // logged, not created.
  void SetNodeStatusUpdateNeeded(const std::string& node);

  bool VolumeNodeExists(const UniqueVolumeName& volume, const std::string& node) const;
  std::vector<AttachedVolume> GetAttachedVolumes() const;
  std::vector<AttachedVolume> GetAttachedVolumesForNode(const std::string& node) const;
  std::vector<std::string> GetNodesForVolume(const UniqueVolumeName& volume) const;
  // Every attached volume by node, in the form the plug-in check takes.
  std::map<std::string, std::vector<pkg::volume::util::operationexecutor::AttachedVolume>> GetAttachedVolumesPerNode()
      const;
  // The lists of every flagged node; clears every flag.
  std::map<std::string, std::vector<v1::AttachedVolume>> GetVolumesToReportAttached();

 private:
  struct NodeAttachedTo {
    bool mounted = true;
    int mounted_set_count = 0;
    base::clock::Time detach_requested{};
  };
  struct Volume {
    std::shared_ptr<const pkg::volume::Spec> spec;
    std::string device_path;
    std::map<std::string, NodeAttachedTo> nodes;
  };
  struct NodeToUpdate {
    bool status_update_needed = true;
    std::set<UniqueVolumeName> volumes;
  };
  base::Result<NodeAttachedTo*> Entry(const UniqueVolumeName& volume, const std::string& node) REQUIRES(mu_);
  void AddToReport(const UniqueVolumeName& volume, const std::string& node) REQUIRES(mu_);
  base::Status RemoveFromReport(const UniqueVolumeName& volume, const std::string& node) REQUIRES(mu_);
  static AttachedVolume Describe(const UniqueVolumeName& name, const Volume& v, const std::string& node,
                                 const NodeAttachedTo& n);

  base::clock::Clock* const clock_;
  mutable base::SharedMutex mu_;
  std::map<UniqueVolumeName, Volume> attached_ GUARDED_BY(mu_);
  std::map<std::string, NodeToUpdate> nodes_to_update_ GUARDED_BY(mu_);
};

}  // namespace unicorv::pkg::controller::volume::attachdetach::cache
