// External volume drivers as volume plug-ins: one plug-in
// "flexvolume-<driver>" per driver directory of the plug-in directory, each
// operation one driver call (driver_call.h) with a built-in behaviour when
// the driver answers "Not supported".
//
// A driver vendor/driver lives in <plugin dir>/vendor~driver/driver. The
// device mount directory of a volume is keyed by its unique volume name:
// the persistent volume's name, or for a pod's inline volume its name and a
// digest of its source, so two pods' "data" volumes of different sources
// never share a directory.
//
// Thread safety: plug-ins are shared; mounters, attachers and detachers
// serve one operation.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/util/exec/exec.h"
#include "pkg/volume/flexvolume/driver_call.h"
#include "pkg/volume/plugins.h"

namespace unicorv::pkg::volume::flexvolume {

inline constexpr char kPluginNamePrefix[] = "flexvolume-";
// The plug-in directory both components default to.
inline constexpr char kDefaultPluginDir[] = "/usr/libexec/corvane/corvlet-plugins/volume/exec/";
// Device mount directories live under the plug-in directory of this name.
inline constexpr char kFlexPluginDirName[] = "corvane.internal/flexvolume";
// The node agent's limit for "waitforattach".
inline constexpr std::chrono::minutes kWaitForAttachTimeout{10};

// One plug-in per driver directory in name order; an unreadable directory
// gives none, a driver whose "init" fails is left out. `runner` defaults to
// the host's.
std::vector<std::shared_ptr<VolumePlugin>> ProbeVolumePlugins(const std::string& plugin_dir,
                                                              std::shared_ptr<exec::Interface> runner = nullptr);
base::Result<std::shared_ptr<VolumePlugin>> NewFlexVolumePlugin(const std::string& plugin_dir,
                                                                const std::string& name,
                                                                std::shared_ptr<exec::Interface> runner = nullptr);

class FlexVolumePlugin;

// The attacher and detacher of an attachable driver, with the operations
// the node's volume manager uses beyond Attach and Detach.
class FlexAttacher final : public Attacher {
 public:
  explicit FlexAttacher(FlexVolumePlugin* plugin) : plugin_(plugin) {}
  base::Result<std::string> Attach(const Spec& spec, const std::string& node) override;
  base::Result<std::string> WaitForAttach(const Spec& spec, const std::string& device_path,
                                          std::chrono::milliseconds timeout) override;
  // Every spec left out (no error) when the driver cannot tell.
  base::Result<std::map<const Spec*, bool>> VolumesAreAttached(const std::vector<std::shared_ptr<const Spec>>& specs,
                                                               const std::string& node) override;
  base::Result<std::string> GetDeviceMountPath(const Spec& spec) override;
  base::Status MountDevice(const Spec& spec, const std::string& device_path,
                           const std::string& device_mount_path) override;

 private:
  FlexVolumePlugin* plugin_;
};

class FlexDetacher final : public Detacher {
 public:
  explicit FlexDetacher(FlexVolumePlugin* plugin) : plugin_(plugin) {}
  base::Status Detach(const std::string& volume_name, const std::string& node) override;
  base::Status WaitForDetach(const std::string& device_path, std::chrono::milliseconds timeout);
  base::Status UnmountDevice(const std::string& device_mount_path) override;

 private:
  FlexVolumePlugin* plugin_;
};

class FlexVolumePlugin : public PersistentVolumePlugin {
 public:
  FlexVolumePlugin(std::string driver_name, std::string exec_path, std::shared_ptr<exec::Interface> runner);

  bool CanSupport(const Spec& spec) const override;
  base::Result<Spec> ConstructVolumeSpec(const std::string& volume_name, const std::string& mount_path) const override;
  std::string GetPluginName() const override { return kPluginNamePrefix + driver_name_; }
  base::Result<std::string> GetVolumeName(const Spec& spec) const override;
  base::Status Init(VolumeHost* host) override;
  base::Result<std::unique_ptr<Mounter>> NewMounter(const Spec& spec, std::shared_ptr<const v1::Pod> pod,
                                                    const VolumeOptions& options) override;
  base::Result<std::unique_ptr<Unmounter>> NewUnmounter(const std::string& volume_name,
                                                        const std::string& pod_uid) override;
  bool RequiresRemount() const override { return false; }
  bool SupportsBulkVolumeVerification() const override { return false; }
  bool SupportsMountOption() const override { return false; }
  std::vector<std::string> GetAccessModes() const override { return {"ReadWriteOnce", "ReadOnlyMany"}; }

  const std::string& driver_name() const { return driver_name_; }
  // Runs the driver and the built-in device mount's file-system programs.
  exec::Interface& command_runner() { return runner_->runner(); }
  VolumeHost* host() const { return host_; }
  DriverCall NewDriverCall(const std::string& command, std::chrono::milliseconds timeout = {}) {
    return DriverCall(runner_.get(), command, timeout);
  }
  // <plugin dir of corvane.internal/flexvolume>/<driver>/mounts/<volume name>.
  base::Result<std::string> GetDeviceMountPath(const Spec& spec) const;
  // The unique name without asking the driver.
  base::Result<std::string> DefaultVolumeName(const Spec& spec) const;
  // The "init" answer's capability to attach (true when not given).
  base::Result<bool> IsAttachable();
  std::string LogPrefix() const { return "flexVolume driver " + driver_name_ + ": "; }
  // The driver's program: its directory joined with the last "/"-part of
  // the driver name.
  std::string GetExecutable() const;

 private:
  std::string driver_name_;
  std::string exec_path_;
  std::unique_ptr<DriverRunner> runner_;
  VolumeHost* host_ = nullptr;
};

class FlexVolumeAttachablePlugin final : public FlexVolumePlugin, public AttachableVolumePlugin {
 public:
  using FlexVolumePlugin::FlexVolumePlugin;
  base::Result<std::unique_ptr<Attacher>> NewAttacher() override {
    return std::unique_ptr<Attacher>(std::make_unique<FlexAttacher>(this));
  }
  base::Result<std::unique_ptr<Detacher>> NewDetacher() override {
    return std::unique_ptr<Detacher>(std::make_unique<FlexDetacher>(this));
  }
  // The other mount points of the device mounted at `device_mount_path`.
  base::Result<std::vector<std::string>> GetDeviceMountRefs(const std::string& device_mount_path) const override;
};

}  // namespace unicorv::pkg::volume::flexvolume
