// The volume plug-in contract and registry. A plug-in answers the base
// operations of VolumePlugin and takes on roles (persistent, recyclable,
// deletable, provisionable, attachable) by implementing further
// interfaces; a role is found by a type test at lookup, never declared.
// For one pod's use of a volume a plug-in hands out a Mounter and an
// Unmounter; plug-ins reach the rest of the system only through the
// VolumeHost given to Init.
//
// Thread safety: the registry's lock guards its map; plug-ins answer their
// base operations from any thread. What mounters and unmounters do to one
// volume is serialised by the caller (the operation executor).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/mutex.h"
#include "base/status.h"
#include "client/corvane/clientset.h"
#include "pkg/api/v1/types.h"
#include "pkg/volume/metrics.h"

namespace unicorv::pkg::util::mount {
class Interface;
}
namespace unicorv::pkg::util::io {
class Writer;
}
namespace unicorv::pkg::cloudprovider {
class Interface;
}

namespace unicorv::pkg::volume {

namespace v1 = ::unicorv::pkg::api::v1;
namespace mount = ::unicorv::pkg::util::mount;

// A deletion refused because the volume is still in use: tried again later.
inline constexpr base::ErrorKind kErrDeletedVolumeInUse{base::Code::kFailedPrecondition, "deleted volume in use"};
base::Status NewDeletedVolumeInUseError(std::string message);
bool IsDeletedVolumeInUse(const base::Status& err);

// A volume as the plug-ins see it: a pod's volume or a persistent volume
// (exactly one is set).
struct Spec {
  std::shared_ptr<const v1::PersistentVolume> PersistentVolume;
  std::optional<v1::Volume> Volume;
  bool ReadOnly = false;
  std::string Name() const;
};
Spec NewSpecFromVolume(const v1::Volume& volume);
Spec NewSpecFromPersistentVolume(std::shared_ptr<const v1::PersistentVolume> pv, bool read_only);
// The spec's members by name, for error texts.
std::string PrintSpec(const Spec& spec);

// What a plug-in gets when it makes a mounter or a provisioner.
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
  std::string PVName;
  std::map<std::string, std::string> OtherAttributes;
  bool ProvisioningEnabled = false;
};

// What a mounter reports about its volume.
struct Attributes {
  bool ReadOnly = false;
  bool Managed = false;
  bool SupportsSELinux = false;
};

class Mounter;
class Unmounter;

// What the owner of the plug-ins offers them. The defaults are the answers
// of a host that runs no pods (the volume controllers): empty directories
// and names, no mounter, writer or cloud, and the pod-side services
// refused; the node agent's host answers every operation.
class VolumeHost {
 public:
  virtual ~VolumeHost() = default;
  using SecretFunc = std::function<base::Result<v1::Secret>(const std::string& ns, const std::string& name)>;
  using ConfigMapFunc = std::function<base::Result<v1::ConfigMap>(const std::string& ns, const std::string& name)>;

  virtual std::shared_ptr<client::corvane::Clientset> GetCorvClient() const = 0;
  // The configured cloud provider; null when there is none.
  virtual ::unicorv::pkg::cloudprovider::Interface* GetCloudProvider() const { return nullptr; }
  // Writes files on the node (directly or into the host's mount namespace).
  virtual ::unicorv::pkg::util::io::Writer* GetWriter() const { return nullptr; }
  virtual std::string GetHostName() const = 0;
  virtual ConfigMapFunc GetConfigMapFunc() const;
  virtual base::Result<std::string> GetHostIP() const;
  virtual mount::Interface* GetMounter() const { return nullptr; }
  virtual base::Result<std::map<std::string, std::string>> GetNodeLabels() const;
  virtual base::Result<v1::ResourceList> GetNodeAllocatable() const;
  virtual std::string GetPluginDir(const std::string& plugin_name) const { return {}; }
  virtual std::string GetPodPluginDir(const std::string& pod_uid, const std::string& plugin_name) const {
    return {};
  }
  virtual std::string GetPodVolumeDir(const std::string& pod_uid, const std::string& plugin_name,
                                      const std::string& volume_name) const {
    return {};
  }
  virtual SecretFunc GetSecretFunc() const;
  // A mounter of the plug-in that supports `spec`, for the inner volume
  // "wrapped_<volume_name>".
  virtual base::Result<std::unique_ptr<Mounter>> NewWrapperMounter(const std::string& volume_name, const Spec& spec,
                                                                  std::shared_ptr<const v1::Pod> pod,
                                                                  const VolumeOptions& options);
  virtual base::Result<std::unique_ptr<Unmounter>> NewWrapperUnmounter(const std::string& volume_name,
                                                                      const Spec& spec, const std::string& pod_uid);

 protected:
  // The message with which the defaults refuse `op` ("GetSecret",
  // "GetConfigMap", "GetHostIP", "GetNodeLabels", "GetNodeAllocatable",
  // "NewWrapperMounter", "NewWrapperUnmounter"): each host names itself.
  virtual std::string RefusalText(std::string_view op) const;
};

// Usage of a volume.
class MetricsProvider {
 public:
  virtual ~MetricsProvider() = default;
  // A provider that cannot measure returns a MetricsError (metrics.h).
  virtual base::Result<Metrics> GetMetrics() = 0;
};

class Volume : public virtual MetricsProvider {
 public:
  // Where the pod's containers find the volume's content.
  virtual std::string GetPath() const = 0;
};

class Mounter : public Volume {
 public:
  // An error means the node lacks what this volume needs.
  virtual base::Status CanMount() = 0;
  virtual Attributes GetAttributes() const = 0;
  // Makes the volume ready at GetPath; with a group, its files become
  // group-owned by it. Runs again on a set-up volume that is remounted.
  virtual base::Status SetUp(std::optional<int64_t> fs_group) = 0;
  virtual base::Status SetUpAt(const std::string& dir, std::optional<int64_t> fs_group) = 0;
};

class Unmounter : public Volume {
 public:
  virtual base::Status TearDown() = 0;
  virtual base::Status TearDownAt(const std::string& dir) = 0;
};

class VolumePlugin {
 public:
  virtual ~VolumePlugin() = default;
  // True when the spec's volume source is of this plug-in's kind.
  virtual bool CanSupport(const Spec& spec) const = 0;
  // Rebuilds a spec from a volume's name and its mount path for a pod.
  virtual base::Result<Spec> ConstructVolumeSpec(const std::string& volume_name,
                                                 const std::string& mount_path) const = 0;
  virtual std::string GetPluginName() const = 0;
  // Names the backing storage among this plug-in's volumes.
  virtual base::Result<std::string> GetVolumeName(const Spec& spec) const = 0;
  virtual base::Status Init(VolumeHost* host) = 0;
  virtual base::Result<std::unique_ptr<Mounter>> NewMounter(const Spec& spec, std::shared_ptr<const v1::Pod> pod,
                                                            const VolumeOptions& options) = 0;
  // Works from the name and UID alone: the pod may be gone.
  virtual base::Result<std::unique_ptr<Unmounter>> NewUnmounter(const std::string& volume_name,
                                                                const std::string& pod_uid) = 0;
  // True when the content follows an object that can change.
  virtual bool RequiresRemount() const = 0;
  virtual bool SupportsBulkVolumeVerification() const = 0;
  virtual bool SupportsMountOption() const = 0;
};

class PersistentVolumePlugin : public virtual VolumePlugin {
 public:
  virtual std::vector<std::string> GetAccessModes() const = 0;
};

class Deleter : public Volume {
 public:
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
// Specs in the answers are keyed by identity: the caller's pointers.
class Attacher {
 public:
  virtual ~Attacher() = default;
  // The device path of the volume on the node.
  virtual base::Result<std::string> Attach(const Spec& spec, const std::string& node) = 0;
  // Whether each spec is still attached to `node`; a spec left out is unknown.
  virtual base::Result<std::map<const Spec*, bool>> VolumesAreAttached(
      const std::vector<std::shared_ptr<const Spec>>& specs, const std::string& node) = 0;
  // On the node: waits up to `timeout` for the device and gives its path.
  virtual base::Result<std::string> WaitForAttach(const Spec& spec, const std::string& device_path,
                                                  std::chrono::milliseconds timeout) = 0;
  // The global mount point of the volume's device on this node.
  virtual base::Result<std::string> GetDeviceMountPath(const Spec& spec) = 0;
  virtual base::Status MountDevice(const Spec& spec, const std::string& device_path,
                                   const std::string& device_mount_path) = 0;
};

// An attacher that checks many nodes' volumes at once.
class BulkVolumeVerifier {
 public:
  virtual ~BulkVolumeVerifier() = default;
  using Answer = std::map<std::string, std::map<const Spec*, bool>>;
  // Per node answered, whether each spec is attached there.
  virtual base::Result<Answer> BulkVerifyVolumes(
      const std::map<std::string, std::vector<std::shared_ptr<const Spec>>>& volumes_by_node) = 0;
};

class Detacher {
 public:
  virtual ~Detacher() = default;
  virtual base::Status Detach(const std::string& volume_name, const std::string& node) = 0;
  // On the node: removes the device's global mount.
  virtual base::Status UnmountDevice(const std::string& device_mount_path) = 0;
};

class AttachableVolumePlugin : public virtual VolumePlugin {
 public:
  virtual base::Result<std::unique_ptr<Attacher>> NewAttacher() = 0;
  virtual base::Result<std::unique_ptr<Detacher>> NewDetacher() = 0;
  // The other mount points of the device mounted at `device_mount_path`.
  virtual base::Result<std::vector<std::string>> GetDeviceMountRefs(const std::string& device_mount_path) const = 0;
};

// "<plug-in name>/<volume name>": one name per volume across pods and nodes;
// an empty volume name is a failure.
base::Result<std::string> GetUniqueVolumeNameFromSpec(const VolumePlugin& plugin, const Spec& spec);

class VolumePluginMgr {
 public:
  // Every plug-in is tried: a name that is no qualified name, a repeated
  // name and a failing Init keep that plug-in out; the refusals come back
  // together.
  base::Status InitPlugins(std::vector<std::shared_ptr<VolumePlugin>> plugins, VolumeHost* host);

  base::Result<std::shared_ptr<VolumePlugin>> FindPluginByName(const std::string& name) const;
  // Exactly one plug-in must support the spec.
  base::Result<std::shared_ptr<VolumePlugin>> FindPluginBySpec(const Spec& spec) const;
  base::Result<std::shared_ptr<PersistentVolumePlugin>> FindPersistentPluginBySpec(const Spec& spec) const;
  base::Result<std::shared_ptr<PersistentVolumePlugin>> FindPersistentPluginByName(const std::string& name) const;
  base::Result<std::shared_ptr<DeletableVolumePlugin>> FindDeletablePluginByName(const std::string& name) const;
  base::Result<std::shared_ptr<DeletableVolumePlugin>> FindDeletablePluginBySpec(const Spec& spec) const;
  base::Result<std::shared_ptr<ProvisionableVolumePlugin>> FindProvisionablePluginByName(const std::string& name) const;
  base::Result<std::shared_ptr<ProvisionableVolumePlugin>> FindCreatablePluginBySpec(const Spec& spec) const;
  base::Result<std::shared_ptr<RecyclableVolumePlugin>> FindRecyclablePluginBySpec(const Spec& spec) const;
  // None (and no error) when the supporting plug-in cannot attach.
  base::Result<std::shared_ptr<AttachableVolumePlugin>> FindAttachablePluginBySpec(const Spec& spec) const;
  base::Result<std::shared_ptr<AttachableVolumePlugin>> FindAttachablePluginByName(const std::string& name) const;

  VolumeHost* Host() const;

 private:
  mutable base::Mutex mu_;
  std::map<std::string, std::shared_ptr<VolumePlugin>> plugins_ GUARDED_BY(mu_);
  VolumeHost* host_ GUARDED_BY(mu_) = nullptr;
};

}  // namespace unicorv::pkg::volume
