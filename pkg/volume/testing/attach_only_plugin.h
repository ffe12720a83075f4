// Bases for fake attachable plug-ins in controller tests: the node-side
// operations (mounting, spec reconstruction, device mounts) are refused,
// since the controllers never call them.
#pragma once

#include <memory>
#include <string>

#include "pkg/volume/plugins.h"

namespace unicorv::pkg::volume::testing {

// Lets a controller test drive a fake plug-in while everything that belongs to the node is turned
// away. Operations returning a Result or Status answer Unimplemented at once, with a text that
// says which operation was reached, while the capability queries can only return a bool and so
// answer false. AttachOnlyOps does the same for the attacher and detacher, and the attach and
// detach calls themselves are left to the derived fake.
class AttachOnlyPlugin : public AttachableVolumePlugin {
 public:
  base::Result<Spec> ConstructVolumeSpec(const std::string&, const std::string&) const override {
    return base::Unimplemented("construct");
  }
  base::Result<std::unique_ptr<Mounter>> NewMounter(const Spec&, std::shared_ptr<const v1::Pod>,
                                                    const VolumeOptions&) override {
    return base::Unimplemented("mount");
  }
  base::Result<std::unique_ptr<Unmounter>> NewUnmounter(const std::string&, const std::string&) override {
    return base::Unimplemented("unmount");
  }
  bool RequiresRemount() const override { return false; }
  bool SupportsBulkVolumeVerification() const override { return false; }
  bool SupportsMountOption() const override { return false; }
  base::Result<std::vector<std::string>> GetDeviceMountRefs(const std::string&) const override {
    return base::Unimplemented("device mount references");
  }
};

// The controller-side half of an attacher and detacher: the node-side
// operations are refused.
class AttachOnlyOps : public Attacher, public Detacher {
 public:
  // The refusal is an error for the whole call rather than a map of false entries, so a caller can
  // tell it from volumes found detached.
  base::Result<std::map<const Spec*, bool>> VolumesAreAttached(const std::vector<std::shared_ptr<const Spec>>&,
                                                               const std::string&) override {
    return base::Unimplemented("volumes are attached");
  }
  // The timeout is ignored, so the error comes back without any wait.
  base::Result<std::string> WaitForAttach(const Spec&, const std::string&, std::chrono::milliseconds) override {
    return base::Unimplemented("wait for attach");
  }
  base::Result<std::string> GetDeviceMountPath(const Spec&) override { return base::Unimplemented("device path"); }
  base::Status MountDevice(const Spec&, const std::string&, const std::string&) override {
    return base::Unimplemented("mount device");
  }
  base::Status UnmountDevice(const std::string&) override { return base::Unimplemented("unmount device"); }
};

}  // namespace unicorv::pkg::volume::testing
