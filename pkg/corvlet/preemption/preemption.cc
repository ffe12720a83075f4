/*
 * Turns the refusal of a critical pod into a set of pods to evict, and carries the eviction out.
 * HandleAdmissionFailure splits the refusal into resource shortfalls and other reasons;
 * EvictPodsToFreeRequests hands the shortfalls and the running pods to GetPodsToPreempt and kills
 * the chosen pods in turn. The choice is greedy within a QoS class: Distance scores candidates
 * against what is still open, and Subtract shrinks the open list after each pick. The whole set is
 * settled before the first kill, so a need that cannot be met costs no pod.
 */
#include "pkg/corvlet/preemption/preemption.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"
#include "pkg/api/helper/helpers.h"
#include "pkg/corvlet/util/format/format.h"
#include "pkg/features/feature_gate.h"
#include "pkg/features/features.h"
#include "plugin/pkg/scheduler/algorithm/predicates/error.h"

namespace unicorv::pkg::corvlet::preemption {
namespace {

namespace predicates = ::unicorv::plugin::pkg::scheduler::algorithm::predicates;
constexpr char kMessage[] = "Preempted in order to admit critical pod";
constexpr char kReason[] = "Preempting";

base::Status NoSet(const AdmissionRequirementList& reqs) {
  return base::FailedPrecondition(
      fmt::format("no set of running pods found to reclaim resources: {}", ToString(reqs)));
}

// Whether p1 asks for less than p2: GPUs, then memory, then cpu; equal
// requests count as smaller.
bool SmallerResourceRequest(const v1::Pod& p1, const v1::Pod& p2) {
  // The first resource that differs decides: a pod with a GPU counts as larger than one without,
  // whatever their memory.
  for (const char* r : {kGPUResource, "memory", "cpu"}) {
    int64_t a = api::helper::GetResourceRequest(p1, r), b = api::helper::GetResourceRequest(p2, r);
    if (a < b) return true;
    if (a > b) return false;
  }
  // True on a tie lets the later of two equal candidates win below. It also makes this no strict
  // ordering, so it cannot serve as a std::sort comparator.
  return true;
}

// Takes from `candidates` (reordering it) the pods nearest to the open
// requirements until none is open.
base::Result<std::vector<PodPtr>> GetPodsToPreemptByDistance(std::vector<PodPtr> candidates,
                                                             AdmissionRequirementList reqs) {
  std::vector<PodPtr> out;
  while (!reqs.empty()) {
    if (candidates.empty()) return NoSet(reqs);
    // Distance is at most one per requirement, so the first candidate beats this start value and
    // best_i is then a real pick.
    double best = static_cast<double>(reqs.size() + 1);
    size_t best_i = 0;
    for (size_t i = 0; i < candidates.size(); ++i) {
      double d = Distance(reqs, *candidates[i]);
      if (d < best || (d == best && SmallerResourceRequest(*candidates[i], *candidates[best_i]))) {
        best = d;
        best_i = i;
      }
    }
    // The next round scores against the remainder: with 512 open and a pod of 300 picked,
    // candidates are next measured against 212.
    reqs = Subtract(reqs, {candidates[best_i]});
    out.push_back(candidates[best_i]);
    // Must follow both uses of the slot above. Moving the last candidate here can change which pod
    // wins a later tie.
    candidates[best_i] = candidates.back();
    candidates.pop_back();
  }
  return out;
}

// The pods by quality-of-service class, best-effort, burstable and
// guaranteed, each in the order given; critical pods are in none.
struct PodsByQOS {
  // GetPodsToPreempt unpacks these by position; as all three have one type, a new order would
  // compile and silently swap the classes.
  std::vector<PodPtr> best_effort, burstable, guaranteed;
};
PodsByQOS SortPodsByQOS(const std::vector<PodPtr>& pods) {
  PodsByQOS out;
  for (const auto& p : pods) {
    if (IsCriticalPod(*p)) continue;
    std::string qos = api::helper::GetPodQOS(*p);
    (qos == api::kQOSBestEffort ? out.best_effort : qos == api::kQOSBurstable ? out.burstable : out.guaranteed)
        .push_back(p);
  }
  return out;
}

std::vector<PodPtr> Concat(const std::vector<PodPtr>& a, const std::vector<PodPtr>& b) {
  std::vector<PodPtr> out = a;
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

}  // namespace

bool IsCriticalPod(const v1::Pod& pod) {
  if (pod.ObjectMeta.Namespace != "corv-system") return false;
  auto it = pod.ObjectMeta.Annotations.find(kCriticalPodAnnotation);
  return it != pod.ObjectMeta.Annotations.end() && it->second.empty();
}

AdmissionRequirementList Subtract(const AdmissionRequirementList& reqs, const std::vector<PodPtr>& pods) {
  AdmissionRequirementList out;
  for (const auto& r : reqs) {
    int64_t left = r.quantity;
    for (const auto& p : pods) left -= api::helper::GetResourceRequest(*p, r.resourceName);
    // Dropping met needs lets an empty list mean "covered" and keeps each quantity positive, which
    // Distance needs for its division.
    if (left > 0) out.push_back({r.resourceName, left});
  }
  return out;
}

double Distance(const AdmissionRequirementList& reqs, const v1::Pod& pod) {
  double d = 0;
  for (const auto& r : reqs) {
    double q = static_cast<double>(r.quantity);
    double left = std::max<double>(0, q - static_cast<double>(api::helper::GetResourceRequest(pod, r.resourceName)));
    // Squaring favours even coverage: two needs each half open score 0.5, one met and one
    // untouched score 1.
    d += (left / q) * (left / q);
  }
  return d;
}

std::string ToString(const AdmissionRequirementList& reqs) {
  std::string out = "[";
  for (const auto& r : reqs) out += fmt::format("(res: {}, q: {}), ", r.resourceName, r.quantity);
  return out + "]";
}

base::Result<std::vector<PodPtr>> GetPodsToPreempt(const std::vector<PodPtr>& pods,
                                                   const AdmissionRequirementList& reqs) {
  auto [be, bu, gu] = SortPodsByQOS(pods);
  // Tried with all eligible pods first, so the per-class calls below cannot run out of candidates.
  // The error lists the uncovered remainder, not the full need.
  if (auto left = Subtract(reqs, Concat(Concat(be, bu), gu)); !left.empty()) return NoSet(left);
  // Highest class first, each asked only for what the others leave. Need 512Mi with 256Mi
  // burstable: a 1Gi guaranteed pod is picked for the missing 256Mi, and then nothing is left for
  // the burstable pod to cover.
  UNICORV_ASSIGN_OR_RETURN(auto gu_out, GetPodsToPreemptByDistance(gu, Subtract(reqs, Concat(be, bu))));
  UNICORV_ASSIGN_OR_RETURN(auto bu_out, GetPodsToPreemptByDistance(bu, Subtract(reqs, Concat(be, gu_out))));
  UNICORV_ASSIGN_OR_RETURN(auto be_out, GetPodsToPreemptByDistance(be, Subtract(reqs, Concat(bu_out, gu_out))));
  return Concat(Concat(be_out, bu_out), gu_out);
}

lifecycle::AdmissionFailureHandler::Outcome CriticalPodAdmissionHandler::HandleAdmissionFailure(
    const v1::Pod& pod, const std::vector<lifecycle::algorithm::PredicateFailureReasonRef>& reasons) {
  if (!IsCriticalPod(pod) ||
      !features::ProcessFeatureGate().Enabled(features::kExperimentalCriticalPodAnnotation)) {
    return {.Fit = false, .Reasons = reasons};
  }
  AdmissionRequirementList reqs;
  std::vector<lifecycle::algorithm::PredicateFailureReasonRef> others;
  for (const auto& r : reasons) {
    if (const auto* ir = dynamic_cast<const predicates::InsufficientResourceError*>(r.get())) {
      reqs.push_back({ir->ResourceName, ir->GetInsufficientAmount()});
    } else {
      others.push_back(r);
    }
  }
  // Evictions would not cure these reasons, so return before any pod is killed.
  if (!others.empty()) return {.Fit = false, .Reasons = std::move(others)};
  // With no reasons at all, reqs is empty, nothing is chosen and the pod is admitted.
  if (base::Status st = EvictPodsToFreeRequests(reqs); !st.ok()) return {.Fit = false, .Error = st};
  return {.Fit = true};
}

base::Status CriticalPodAdmissionHandler::EvictPodsToFreeRequests(const AdmissionRequirementList& reqs) {
  auto chosen = GetPodsToPreempt(get_pods_(), reqs);
  if (!chosen.ok()) {
    return base::Status(chosen.status().code(), fmt::format("preemption: error finding a set of pods to preempt: {}",
                                                            chosen.status().message()));
  }
  std::string names;
  for (const auto& p : *chosen) names += (names.empty() ? "" : " ") + util::format::Pod(*p);
  base::LogInfo("preemption: attempting to evict pods [{}], in order to free up resources: {}", names, ToString(reqs));
  for (const auto& p : *chosen) {
    // Recorded before the kill, so the event exists even when the kill fails.
    if (recorder_) recorder_->Event(machinery::runtime::Object::From(*p), "Warning", kReason, kMessage);
    v1::PodStatus status;
    status.Phase = "Failed";
    status.Message = kMessage;
    status.Reason = kReason;
    // The first failure ends the loop: pods already killed stay killed, later ones are not
    // touched. As the list runs from best-effort to guaranteed, the higher classes are the ones
    // spared.
    if (base::Status st = kill_(p, status, std::nullopt); !st.ok()) {
      return base::Status(st.code(),
                          fmt::format("preemption: pod {} failed to evict {}", util::format::Pod(*p), st.message()));
    }
    base::LogInfo("preemption: pod {} evicted successfully", util::format::Pod(*p));
  }
  return base::OkStatus();
}

}  // namespace unicorv::pkg::corvlet::preemption
