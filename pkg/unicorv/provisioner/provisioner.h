// The contract between the provision controller and the plug-in that makes
// and removes the storage behind a volume.
#pragma once

#include <map>
#include <string>

#include "base/status.h"
#include "pkg/api/v1/types.h"

namespace unicorv::pkg::unicorv::provisioner {

namespace v1 = ::unicorv::pkg::api::v1;

// A deletion that is not this plug-in's to make: logged, never a failure.
inline constexpr base::ErrorKind kErrIgnored{base::Code::kFailedPrecondition, "ignored"};
inline base::Status IgnoredError(const std::string& reason) { return base::Status(kErrIgnored, "ignored because " + reason); }

struct VolumeOptions {
  std::string PersistentVolumeReclaimPolicy;  // always "Delete"
  std::string PVName;                         // "pvc-" + the claim's UID
  v1::PersistentVolumeClaim PVC;
  std::map<std::string, std::string> Parameters;  // the class's
};

class Provisioner {
 public:
  virtual ~Provisioner() = default;
  // Removes the storage of a volume this plug-in made; kErrIgnored when the
  // volume is not its own.
  virtual base::Status Delete(const v1::PersistentVolume& volume) = 0;
  // Makes the storage and describes it as a volume not yet saved.
  virtual base::Result<v1::PersistentVolume> Provision(const VolumeOptions& options) = 0;
};

}  // namespace unicorv::pkg::unicorv::provisioner
