/*
 * Asks the handlers in their order and returns the first refusal, testing disk space only when
 * none refused; a refusal's reason and message can then be made into a failed pod status.
 */
#include "pkg/corvlet/lifecycle/admit_chain.h"

#include "base/log.h"
#include "pkg/corvlet/util/format/format.h"

namespace unicorv::pkg::corvlet::lifecycle {

AdmitDecision CanAdmitPod(const PodAdmitHandlers& handlers, const PodAdmitAttributes& attrs,
                          const std::function<bool()>& out_of_disk) {
  for (const auto& h : handlers.Handlers()) {
    PodAdmitResult r = h->Admit(attrs);
    if (!r.Admit) return {false, r.Reason, r.Message};
  }
  // The check for an empty function comes first, since calling an empty std::function throws.
  if (out_of_disk && out_of_disk()) {
    base::LogWarning("Failed to admit pod {} - {}", util::format::Pod(*attrs.Pod), "predicate fails due to OutOfDisk");
    return {false, "OutOfDisk", "cannot be started due to lack of disk space."};
  }
  return {};
}

v1::PodStatus RejectedStatus(const std::string& reason, const std::string& message) {
  v1::PodStatus s;
  s.Phase = api::kPodFailed;
  s.Reason = reason;
  s.Message = "Pod " + message;
  return s;
}

}  // namespace unicorv::pkg::corvlet::lifecycle
