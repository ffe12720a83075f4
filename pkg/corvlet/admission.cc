// The admission a new pod passes before the agent starts it: the eviction
// manager's refusal under pressure, the node's fit (resources, ports,
// selectors; a critical pod may evict others to fit) and the sysctl
// whitelists. A refused pod is failed with the
// refusal's reason and never started.
#include "base/log.h"
#include "base/strings/quote.h"
#include "pkg/corvlet/corvlet.h"
#include "pkg/corvlet/lifecycle/admit_chain.h"
#include "pkg/corvlet/preemption/preemption.h"
#include "pkg/corvlet/sysctl/sysctl.h"
#include "pkg/corvlet/util/format/format.h"

namespace unicorv::pkg::corvlet {

base::Status Corvlet::BuildAdmitHandlers() {
  if (!pod_runtime_) return base::OkStatus();
  // The manager lives as long as the pod runtime, which outlives the list.
  admit_handlers_.Add(std::shared_ptr<lifecycle::PodAdmitHandler>(std::shared_ptr<void>(), &pod_runtime_->Eviction()));
  admit_handlers_.Add(lifecycle::NewPredicateAdmitHandler(
      [this]() -> base::Result<std::shared_ptr<const v1::Node>> {
        if (auto n = GetNode()) return n;
        // Not posted yet: the node as the agent itself sees it.
        auto own = std::make_shared<v1::Node>();
        own->ObjectMeta.Name = node_.NodeName;
        SetNodeStatus(*own, metav1::Now(), false);
        return std::shared_ptr<const v1::Node>(std::move(own));
      },
      CriticalPodPreemption()));
  UNICORV_ASSIGN_OR_RETURN(auto safe, sysctl::Whitelist::New(sysctl::SafeSysctlWhitelist(), sysctl::kSysctlsAnnotation));
  admit_handlers_.Add(safe);
  UNICORV_ASSIGN_OR_RETURN(auto unsafe,
                           sysctl::Whitelist::New(config_.AllowedUnsafeSysctls, sysctl::kUnsafeSysctlsAnnotation));
  admit_handlers_.Add(unsafe);
  return base::OkStatus();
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
