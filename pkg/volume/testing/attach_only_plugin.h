// A base for fake attachable plug-ins in controller tests: the node-side
// operations (mounting, spec reconstruction) are refused, since the
// controllers never call them.
#pragma once

#include <memory>
#include <string>

#include "pkg/volume/plugins.h"

namespace unicorv::pkg::volume::testing {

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
};

}  // namespace unicorv::pkg::volume::testing
