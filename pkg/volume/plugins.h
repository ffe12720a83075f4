// The volume plug-in contract, as far as the controllers use it: a plug-in
// answers for the volumes it supports and may offer deleters, provisioners
// and recycling; the plug-in manager initialises a list of plug-ins with a
// host and finds them by name or by volume. The mount side (mounters,
// attachers run on a node) belongs to the node agent.
//
// Thread safety: a manager is filled once by InitPlugins and then only read.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "client/corvane/clientset.h"
#include "pkg/api/v1/types.h"

namespace unicorv::pkg::volume {

namespace v1 = ::unicorv::pkg::api::v1;

// A deletion refused because the volume is still in use.
inline constexpr base::ErrorKind kErrDeletedVolumeInUse{base::Code::kFailedPrecondition, "deleted volume in use"};

// A volume as the plug-ins see it: a persistent volume or a pod's volume.
struct Spec {
  std::shared_ptr<const v1::PersistentVolume> PersistentVolume;
  std::optional<v1::Volume> Volume;
  bool ReadOnly = false;
  std::string Name() const;
};
Spec NewSpecFromPersistentVolume(std::shared_ptr<const v1::PersistentVolume> pv, bool read_only);

// What a provisioner is asked to make.
struct VolumeOptions {
  std::string PersistentVolumeReclaimPolicy;
  std::string PVName;
  std::shared_ptr<const v1::PersistentVolumeClaim> PVC;
  std::string ClusterName;
  std::map<std::string, std::string> CloudTags;
  std::map<std::string, std::string> Parameters;
};

// The per-plug-in configuration of the controller manager.
struct VolumeConfig {
  std::optional<v1::Pod> RecyclerPodTemplate;
  int64_t RecyclerMinimumTimeout = 0;
  int64_t RecyclerTimeoutIncrement = 0;
  bool ProvisioningEnabled = false;
};

// What the owner of the plug-ins offers them.
class VolumeHost {
 public:
  virtual ~VolumeHost() = default;
  virtual std::shared_ptr<client::corvane::Clientset> GetCorvClient() const = 0;
  virtual std::string GetHostName() const = 0;
};

class VolumePlugin {
 public:
  virtual ~VolumePlugin() = default;
  virtual base::Status Init(VolumeHost* host) = 0;
  virtual std::string GetPluginName() const = 0;
  virtual bool CanSupport(const Spec& spec) const = 0;
};

class Deleter {
 public:
  virtual ~Deleter() = default;
  virtual base::Status Delete() = 0;
};

class Provisioner {
 public:
  virtual ~Provisioner() = default;
  // Makes the storage; the volume it returns is not saved yet.
  virtual base::Result<v1::PersistentVolume> Provision() = 0;
};

class DeletableVolumePlugin : public virtual VolumePlugin {
 public:
  virtual base::Result<std::unique_ptr<Deleter>> NewDeleter(const Spec& spec) = 0;
};

class ProvisionableVolumePlugin : public virtual VolumePlugin {
 public:
  virtual base::Result<std::unique_ptr<Provisioner>> NewProvisioner(const VolumeOptions& options) = 0;
};

// Relays the events of a recycling: (event type, message).
using RecycleEventRecorder = std::function<void(const std::string&, const std::string&)>;

class RecyclableVolumePlugin : public virtual VolumePlugin {
 public:
  virtual base::Status Recycle(const std::string& pv_name, const Spec& spec, const RecycleEventRecorder& recorder) = 0;
};

// Attaching a volume to a node and detaching it (cloud disks and the like).
class Attacher {
 public:
  virtual ~Attacher() = default;
  // The device path of the volume on the node.
  virtual base::Result<std::string> Attach(const Spec& spec, const std::string& node) = 0;
};

class Detacher {
 public:
  virtual ~Detacher() = default;
  virtual base::Status Detach(const std::string& volume_name, const std::string& node) = 0;
};

class AttachableVolumePlugin : public virtual VolumePlugin {
 public:
  virtual base::Result<std::unique_ptr<Attacher>> NewAttacher() = 0;
  virtual base::Result<std::unique_ptr<Detacher>> NewDetacher() = 0;
  // The plug-in's name for the volume (a disk name, say).
  virtual base::Result<std::string> GetVolumeName(const Spec& spec) const = 0;
};

// "<plug-in name>/<volume name>": one name per volume across pods and nodes.
base::Result<std::string> GetUniqueVolumeNameFromSpec(const AttachableVolumePlugin& plugin, const Spec& spec);

class VolumePluginMgr {
 public:
  // Refuses an empty or repeated name and a plug-in whose Init fails; the
  // others are kept, the refusals come back together.
  base::Status InitPlugins(std::vector<std::shared_ptr<VolumePlugin>> plugins, VolumeHost* host);

  base::Result<std::shared_ptr<VolumePlugin>> FindPluginByName(const std::string& name) const;
  // Exactly one plug-in must support the spec.
  base::Result<std::shared_ptr<VolumePlugin>> FindPluginBySpec(const Spec& spec) const;
  base::Result<std::shared_ptr<DeletableVolumePlugin>> FindDeletablePluginByName(const std::string& name) const;
  base::Result<std::shared_ptr<DeletableVolumePlugin>> FindDeletablePluginBySpec(const Spec& spec) const;
  base::Result<std::shared_ptr<ProvisionableVolumePlugin>> FindProvisionablePluginByName(const std::string& name) const;
  base::Result<std::shared_ptr<RecyclableVolumePlugin>> FindRecyclablePluginBySpec(const Spec& spec) const;
  // None (and no error) when the supporting plug-in cannot attach.
  base::Result<std::shared_ptr<AttachableVolumePlugin>> FindAttachablePluginBySpec(const Spec& spec) const;

 private:
  std::map<std::string, std::shared_ptr<VolumePlugin>> plugins_;
};

}  // namespace unicorv::pkg::volume
