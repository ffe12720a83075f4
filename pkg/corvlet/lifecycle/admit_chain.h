// The hard admission chain a new pod must pass before it is started: the
// first refusal of the handlers decides, then the disk-space test.
#pragma once

#include <functional>
#include <string>

#include "pkg/corvlet/lifecycle/admission.h"

namespace unicorv::pkg::corvlet::lifecycle {

struct AdmitDecision {
  bool admitted = true;
  std::string reason, message;
};
AdmitDecision CanAdmitPod(const PodAdmitHandlers& handlers, const PodAdmitAttributes& attrs,
                          const std::function<bool()>& out_of_disk);
// The status a rejected pod gets: phase "Failed", the reason, "Pod " + message.
v1::PodStatus RejectedStatus(const std::string& reason, const std::string& message);

}  // namespace unicorv::pkg::corvlet::lifecycle
