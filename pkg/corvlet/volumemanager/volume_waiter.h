// What a pod's sync waits on before its containers start: the pod's
// volumes attached and mounted (the volume manager's reconciler does it).
#pragma once

#include "base/status.h"
#include "pkg/api/v1/types.h"

namespace unicorv::pkg::corvlet::volumemanager {

namespace v1 = ::unicorv::pkg::api::v1;

class VolumeWaiter {
 public:
  virtual ~VolumeWaiter() = default;
  // Ok once every volume of the pod is mounted; an error when they are not
  // in the manager's time.
  virtual base::Status WaitForAttachAndMount(const v1::Pod& pod) = 0;
};

}  // namespace unicorv::pkg::corvlet::volumemanager
