// The admission a new pod passes before the agent starts it: the eviction
// manager's refusal under pressure, the runtime's support for sysctls, the
// sysctl whitelists and the node's fit (resources, ports, selectors; a
// critical pod may evict others to fit). A refused pod is failed with the
// refusal's reason and never started. At every sync a pod must also pass
// the soft admission (AppArmor): a refused pod is killed but stays.
#include "base/log.h"
#include "base/strings/quote.h"
#include "pkg/corvlet/corvlet.h"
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
  std::shared_ptr<security::apparmor::Validator> v_;
};

}  // namespace

// The order matters: the first refusal is the pod's reason.
base::Status Corvlet::BuildAdmitHandlers() {
  if (!pod_runtime_) return base::OkStatus();
  // The manager lives as long as the pod runtime, which outlives the list.
  admit_handlers_.Add(std::shared_ptr<lifecycle::PodAdmitHandler>(std::shared_ptr<void>(), &pod_runtime_->Eviction()));
  UNICORV_ASSIGN_OR_RETURN(auto runtime_support, sysctl::RuntimeAdmitHandler::New(*pod_runtime_->Runtime()));
  admit_handlers_.Add(runtime_support);
  UNICORV_ASSIGN_OR_RETURN(auto safe, sysctl::Whitelist::New(sysctl::SafeSysctlWhitelist(), sysctl::kSysctlsAnnotation));
  admit_handlers_.Add(safe);
  std::vector<std::string> unsafe_names = sysctl::SafeSysctlWhitelist();
  unsafe_names.insert(unsafe_names.end(), config_.AllowedUnsafeSysctls.begin(), config_.AllowedUnsafeSysctls.end());
  UNICORV_ASSIGN_OR_RETURN(auto unsafe, sysctl::Whitelist::New(unsafe_names, sysctl::kUnsafeSysctlsAnnotation));
  admit_handlers_.Add(unsafe);
  admit_handlers_.Add(lifecycle::NewPredicateAdmitHandler(
      // Not posted yet: the record the agent registers.
      [this]() -> base::Result<std::shared_ptr<const v1::Node>> { return GetNodeAnyWay(); },
      CriticalPodPreemption()));
  soft_admit_handlers_.Add(lifecycle::NewAppArmorAdmitHandler(std::make_shared<AppArmorCheck>(
      security::apparmor::NewValidator(config_.ContainerRuntime, features::ProcessFeatureGate().Enabled(features::kAppArmor),
                                       node_.AppArmor))));
  return base::OkStatus();
}

lifecycle::PodAdmitResult Corvlet::CanRunPod(const v1::Pod& pod) {
  lifecycle::PodAdmitAttributes attrs{.Pod = std::make_shared<const v1::Pod>(pod)};
  for (const auto& p : ActivePods()) {
    if (p->ObjectMeta.UID != pod.ObjectMeta.UID) attrs.OtherPods.push_back(p);
  }
  for (const auto& h : soft_admit_handlers_.Handlers()) {
    lifecycle::PodAdmitResult r = h->Admit(attrs);
    if (!r.Admit) return r;
  }
  return {.Admit = true};
}

// A critical pod refused for resources evicts what covers the shortfall;
// the handler acts only under its feature gate.
std::shared_ptr<lifecycle::AdmissionFailureHandler> Corvlet::CriticalPodPreemption() {
  PodRuntime* rt = pod_runtime_.get();
  return std::make_shared<preemption::CriticalPodAdmissionHandler>(
      [this] { return ActivePods(); },
      [rt](const preemption::PodPtr& p, const v1::PodStatus& status, std::optional<int64_t> grace) {
        return rt->KillPodNow()(*p, status, grace);
      },
      deps_.Recorder);
}

// A secret that cannot be read is a warning: the pull may still work.
std::vector<v1::Secret> Corvlet::GetPullSecretsForPod(const v1::Pod& pod) {
  std::vector<v1::Secret> out;
  if (!deps_.CorvClient) return out;  // stand-alone: no secrets to read
  for (const auto& ref : pod.Spec.ImagePullSecrets) {
    auto [secret, err] = secrets_->Get(pod.ObjectMeta.Namespace, ref.Name);
    if (err || !secret) {
      base::LogWarning("Unable to retrieve pull secret {}/{} for {}/{} due to {}.  The image pull may not succeed.",
                       pod.ObjectMeta.Namespace, ref.Name, pod.ObjectMeta.Namespace, pod.ObjectMeta.Name,
                       err ? err.Text() : "no such secret");
      continue;
    }
    out.push_back(std::move(*secret));
  }
  return out;
}

bool Corvlet::AdmitPod(const pod::PodPtr& pod) {
  if (admit_handlers_.Handlers().empty()) return true;
  lifecycle::PodAdmitAttributes attrs{.Pod = pod};
  for (const auto& p : ActivePods()) {
    if (p->ObjectMeta.UID != pod->ObjectMeta.UID) attrs.OtherPods.push_back(p);
  }
  lifecycle::AdmitDecision d = lifecycle::CanAdmitPod(admit_handlers_, attrs, [this] { return IsOutOfDisk(); });
  if (d.admitted) return true;
  base::LogWarning("Rejecting pod {}: {}: {}", base::strings::Quote(util::format::Pod(*pod)), d.reason, d.message);
  if (deps_.Recorder) deps_.Recorder->Event(machinery::runtime::Object::From(*pod), "Warning", d.reason, d.message);
  statuses_->SetPodStatus(*pod, lifecycle::RejectedStatus(d.reason, d.message));
  rejected_.insert(pod->ObjectMeta.UID);
  return false;
}

}  // namespace unicorv::pkg::corvlet
