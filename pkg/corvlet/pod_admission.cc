// The agent's admission of new pods and its soft admission at each sync.
#include "pkg/corvlet/pod_admission.h"

#include "base/log.h"
#include "base/strings/quote.h"
#include "pkg/corvlet/pod_runtime.h"
#include "pkg/features/features.h"
#include "pkg/corvlet/lifecycle/admit_chain.h"
#include "pkg/corvlet/preemption/preemption.h"
#include "pkg/corvlet/sysctl/sysctl.h"
#include "pkg/corvlet/util/format/format.h"

namespace unicorv::pkg::corvlet {

namespace {

// The host's AppArmor validator as the admission handler asks it.
class AppArmorCheck final : public lifecycle::AppArmorValidator {
 public:
  explicit AppArmorCheck(std::shared_ptr<security::apparmor::Validator> v) : v_(std::move(v)) {}
  base::Status Validate(const v1::Pod& pod) override { return v_->Validate(pod); }

 private:
  // Shared with PodAdmission, whose accessor hands out the same validator.
  std::shared_ptr<security::apparmor::Validator> v_;
};

}  // namespace

// Adds the handlers in the order they are asked: eviction, runtime sysctl support, the two
// whitelists, then the node's fit. A step that fails returns at once and leaves the earlier
// handlers in the list.
base::Status PodAdmission::Build(PodAdmissionDeps deps) {
  d_ = std::move(deps);
  PodRuntime* pod_runtime = d_.Runtime;
  // Leaves apparmor_ null and adds nothing to either list.
  if (!pod_runtime) return base::OkStatus();
  // The manager lives as long as the pod runtime, which outlives the list.
  admit_handlers_.Add(std::shared_ptr<lifecycle::PodAdmitHandler>(std::shared_ptr<void>(), &pod_runtime->Eviction()));
  UNICORV_ASSIGN_OR_RETURN(auto runtime_support, sysctl::RuntimeAdmitHandler::New(*pod_runtime->Runtime()));
  admit_handlers_.Add(runtime_support);
  UNICORV_ASSIGN_OR_RETURN(auto safe, sysctl::Whitelist::New(sysctl::SafeSysctlWhitelist(), sysctl::kSysctlsAnnotation));
  admit_handlers_.Add(safe);
  // The second whitelist starts from the safe names and appends the allowed ones, so a safe sysctl
  // listed under the unsafe annotation is on it too.
  std::vector<std::string> unsafe_names = sysctl::SafeSysctlWhitelist();
  unsafe_names.insert(unsafe_names.end(), d_.AllowedUnsafeSysctls.begin(), d_.AllowedUnsafeSysctls.end());
  UNICORV_ASSIGN_OR_RETURN(auto unsafe, sysctl::Whitelist::New(unsafe_names, sysctl::kUnsafeSysctlsAnnotation));
  admit_handlers_.Add(unsafe);
  admit_handlers_.Add(lifecycle::NewPredicateAdmitHandler(
      // Not posted yet: the record the agent registers.
      [this]() -> base::Result<std::shared_ptr<const v1::Node>> { return d_.Node(); }, CriticalPodPreemption()));
  apparmor_ = security::apparmor::NewValidator(d_.ContainerRuntime,
                                               features::ProcessFeatureGate().Enabled(features::kAppArmor), d_.AppArmor);
  soft_admit_handlers_.Add(lifecycle::NewAppArmorAdmitHandler(std::make_shared<AppArmorCheck>(apparmor_)));
  return base::OkStatus();
}

// The pod under admission may already be among the active ones; leaving it out by UID keeps it
// from being counted against itself. With a and b active, asking for b gives just a.
std::vector<std::shared_ptr<const v1::Pod>> PodAdmission::OtherActivePods(const v1::Pod& pod) const {
  std::vector<std::shared_ptr<const v1::Pod>> out;
  if (!d_.ActivePods) return out;
  for (const auto& p : d_.ActivePods()) {
    if (p->ObjectMeta.UID != pod.ObjectMeta.UID) out.push_back(p);
  }
  return out;
}

lifecycle::PodAdmitResult PodAdmission::CanRun(const v1::Pod& pod) {
  // The attributes hold a shared pointer, so the pod is copied to give them one of their own.
  lifecycle::PodAdmitAttributes attrs{.Pod = std::make_shared<const v1::Pod>(pod)};
  attrs.OtherPods = OtherActivePods(pod);
  for (const auto& h : soft_admit_handlers_.Handlers()) {
    // The first refusal is returned as it is. No status is written and rejected_ is not touched,
    // so the pod is asked about afresh next time.
    lifecycle::PodAdmitResult r = h->Admit(attrs);
    if (!r.Admit) return r;
  }
  return {.Admit = true};
}

// A critical pod refused for resources evicts what covers the shortfall;
// the handler acts only under its feature gate.
std::shared_ptr<lifecycle::AdmissionFailureHandler> PodAdmission::CriticalPodPreemption() {
  PodRuntime* rt = d_.Runtime;
  // The callbacks look up the active pods and the kill function when called, not now, so this
  // object and the runtime must outlive the handler. The recorder is taken as it is at this
  // moment.
  return std::make_shared<preemption::CriticalPodAdmissionHandler>(
      [this] { return d_.ActivePods(); },
      [rt](const preemption::PodPtr& p, const v1::PodStatus& status, std::optional<int64_t> grace) {
        return rt->KillPodNow()(*p, status, grace);
      },
      d_.Recorder);
}

bool PodAdmission::Admit(const pod::PodPtr& pod) {
  // With no handlers the pod is admitted without asking for the active pods or the disk state,
  // whose callbacks are not set before Build.
  if (admit_handlers_.Handlers().empty()) return true;
  lifecycle::PodAdmitAttributes attrs{.Pod = pod};
  attrs.OtherPods = OtherActivePods(*pod);
  lifecycle::AdmitDecision d = lifecycle::CanAdmitPod(admit_handlers_, attrs, [this] { return d_.OutOfDisk(); });
  if (d.admitted) return true;
  base::LogWarning("Rejecting pod {}: {}: {}", base::strings::Quote(util::format::Pod(*pod)), d.reason, d.message);
  RejectPod(*pod, d.reason, d.message);
  // Stays until Forget is called with this UID; a later Admit that succeeds does not remove it.
  rejected_.insert(pod->ObjectMeta.UID);
  return false;
}

void PodAdmission::RejectPod(const v1::Pod& pod, const std::string& reason, const std::string& message) {
  // The recorder is optional, but Statuses must be set before a pod can be refused.
  if (d_.Recorder) d_.Recorder->Event(machinery::runtime::Object::From(pod), "Warning", reason, message);
  d_.Statuses->SetPodStatus(pod, lifecycle::RejectedStatus(reason, message));
}

}  // namespace unicorv::pkg::corvlet
