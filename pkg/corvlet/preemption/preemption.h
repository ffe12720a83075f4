// Critical pod preemption: when a critical system pod is refused for lack of
// resources, running pods whose requests cover the shortfall are evicted one
// after another (lowest QoS class first) and the critical pod is admitted.
//
// Thread safety: the handler keeps no state between calls; it runs on the
// agent's admission path.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "client/tools/record/event.h"
#include "pkg/api/v1/types.h"
#include "pkg/corvlet/lifecycle/admission.h"

namespace unicorv::pkg::corvlet::preemption {

namespace v1 = ::unicorv::pkg::api::v1;
using PodPtr = std::shared_ptr<const v1::Pod>;

inline constexpr char kCriticalPodAnnotation[] = "scheduler.alpha.corvane.internal/critical-pod";
inline constexpr char kGPUResource[] = "alpha.corvane.internal/nvidia-gpu";

// A pod of "corv-system" whose critical annotation is present and empty.
bool IsCriticalPod(const v1::Pod& pod);

// One unmet need: millicores for "cpu", bytes for "memory", a count for
// "pods" and GPUs.
struct AdmissionRequirement {
  std::string resourceName;
  int64_t quantity = 0;
  bool operator==(const AdmissionRequirement&) const = default;
};
using AdmissionRequirementList = std::vector<AdmissionRequirement>;

// The requirements still open once `pods` are gone (none at zero or less).
AdmissionRequirementList Subtract(const AdmissionRequirementList& reqs, const std::vector<PodPtr>& pods);
// Between 0 (the pod covers every requirement) and one per requirement.
double Distance(const AdmissionRequirementList& reqs, const v1::Pod& pod);
// "[(res: cpu, q: 100), ]".
std::string ToString(const AdmissionRequirementList& reqs);
// The pods to evict: best-effort first, then burstable, then guaranteed,
// each class only as far as the lower ones cannot cover the need.
base::Result<std::vector<PodPtr>> GetPodsToPreempt(const std::vector<PodPtr>& pods,
                                                   const AdmissionRequirementList& reqs);

using GetPodsFunc = std::function<std::vector<PodPtr>()>;
// Kills a pod with the given final status; the grace period is the pod's
// unless overridden.
using KillPodFunc = std::function<base::Status(const PodPtr&, const v1::PodStatus&, std::optional<int64_t>)>;

class CriticalPodAdmissionHandler final : public lifecycle::AdmissionFailureHandler {
 public:
  CriticalPodAdmissionHandler(GetPodsFunc get_pods, KillPodFunc kill,
                              std::shared_ptr<client::tools::record::EventRecorder> recorder)
      : get_pods_(std::move(get_pods)), kill_(std::move(kill)), recorder_(std::move(recorder)) {}

  // Needs the gate "ExperimentalCriticalPodAnnotation"; a pod refused for
  // anything besides resources keeps only those other reasons.
  Outcome HandleAdmissionFailure(const v1::Pod& pod,
                                 const std::vector<lifecycle::algorithm::PredicateFailureReasonRef>& reasons) override;

 private:
  base::Status EvictPodsToFreeRequests(const AdmissionRequirementList& reqs);

  GetPodsFunc get_pods_;
  KillPodFunc kill_;
  std::shared_ptr<client::tools::record::EventRecorder> recorder_;
};

}  // namespace unicorv::pkg::corvlet::preemption
