/*
 * Two admission checks turn a failed test of a pod into a refusal with a reason and a message. The
 * first sets the node and the other pods into a NodeInfo and runs the scheduler's general
 * predicates; a misfit may go to the failure handler, whose verdict and reasons then replace the
 * first ones. The second puts pending pods to the AppArmor validator and admits the rest. Callers
 * reach both through the factory functions at the end.
 */
#include "pkg/corvlet/lifecycle/admission.h"

#include <fmt/format.h>

#include "base/log.h"
#include "pkg/corvlet/util/format/format.h"
#include "plugin/pkg/scheduler/algorithm/predicates/error.h"
#include "plugin/pkg/scheduler/algorithm/predicates/predicates.h"
#include "plugin/pkg/scheduler/schedulercache/node_info.h"

namespace unicorv::pkg::corvlet::lifecycle {
namespace {

namespace predicates = ::unicorv::plugin::pkg::scheduler::algorithm::predicates;
namespace schedulercache = ::unicorv::plugin::pkg::scheduler::schedulercache;

PodAdmitResult Refuse(const std::string& reason, const std::string& message) { return {false, reason, message}; }

class PredicateAdmitHandler final : public PodAdmitHandler {
 public:
  PredicateAdmitHandler(GetNodeFunc get_node, std::shared_ptr<AdmissionFailureHandler> failure)
      : get_node_(std::move(get_node)), failure_(std::move(failure)) {}

  PodAdmitResult Admit(const PodAdmitAttributes& attrs) override {
    // Asked for on each call and not kept, so a change to the node counts from the next pod on.
    auto node = get_node_();
    if (!node.ok()) {
      // The cause goes to the log only; the refusal carries a fixed text.
      base::LogError("Cannot get Node info: {}", node.status().message());
      return Refuse("InvalidNodeInfo", "Corvlet cannot get node info.");
    }
    const v1::Pod& pod = *attrs.Pod;
    const std::string text = util::format::Pod(pod);
    schedulercache::NodeInfo info(attrs.OtherPods);
    (void)info.SetNode(*node);
    auto fit = predicates::GeneralPredicates(pod, nullptr, &info);
    if (!fit.error.ok()) {
      std::string msg = fmt::format("GeneralPredicates failed due to {}, which is unexpected.", fit.error.message());
      base::LogWarning("Failed to admit pod {} - {}", text, msg);
      return {fit.fit, "UnexpectedAdmissionError", msg};
    }
    auto reasons = fit.reasons;
    bool fits = fit.fit;
    // With no failure handler the misfit stands, with the reasons the predicates gave.
    if (!fits && failure_) {
      auto out = failure_->HandleAdmissionFailure(pod, reasons);
      if (!out.Error.ok()) {
        std::string msg = fmt::format("Unexpected error while attempting to recover from admission failure: {}",
                                      out.Error.message());
        base::LogWarning("Failed to admit pod {} - {}", text, msg);
        return {out.Fit, "UnexpectedAdmissionError", msg};
      }
      fits = out.Fit;
      reasons = out.Reasons;
    }
    if (fits) return {true, "", ""};
    // front() below needs at least one reason, and the list can be empty here, for instance when
    // the failure handler reports no fit and gives no reasons.
    if (reasons.empty()) {
      std::string msg = "GeneralPredicates failed due to unknown reason, which is unexpected.";
      base::LogWarning("Failed to admit pod {} - {}", text, msg);
      return Refuse("UnknownReason", msg);
    }
    // Only the first reason is reported, even when several predicates failed. The pointer stays
    // good because `reasons` still holds the object.
    const auto* first = reasons.front().get();
    std::string reason, msg;
    if (const auto* p = dynamic_cast<const predicates::PredicateFailureError*>(first)) {
      reason = p->PredicateName;
      msg = p->Error();
    } else if (const auto* r = dynamic_cast<const predicates::InsufficientResourceError*>(first)) {
      // The resource name is appended as it is: `cpu` gives the reason `OutOfcpu`.
      reason = "OutOf" + r->ResourceName;
      msg = r->Error();
    } else if (const auto* f = dynamic_cast<const predicates::FailureReason*>(first)) {
      reason = f->GetReason();
      msg = "Failure: " + f->GetReason();
    } else {
      // A reason of some other type still refuses the pod; its text is kept in the message, under
      // a reason word of its own.
      msg = fmt::format("GeneralPredicates failed due to {}, which is unexpected.", first->GetReason());
      base::LogWarning("Failed to admit pod {} - {}", text, msg);
      return Refuse("UnexpectedPredicateFailureType", msg);
    }
    UNICORV_V(2)("Predicate failed on Pod: {}, for reason: {}", text, msg);
    return Refuse(reason, msg);
  }

 private:
  GetNodeFunc get_node_;
  std::shared_ptr<AdmissionFailureHandler> failure_;
};

class AppArmorAdmitHandler final : public PodAdmitHandler {
 public:
  explicit AppArmorAdmitHandler(std::shared_ptr<AppArmorValidator> v) : v_(std::move(v)) {}
  PodAdmitResult Admit(const PodAdmitAttributes& attrs) override {
    // A pod that already runs or has ended is not checked again.
    if (attrs.Pod->Status.Phase != "Pending") return {true, "", ""};
    // The validator's message is passed on to the pod after a fixed prefix, unlike the node error
    // above.
    if (auto s = v_->Validate(*attrs.Pod); !s.ok()) {
      return Refuse("AppArmor", fmt::format("Cannot enforce AppArmor: {}", s.message()));
    }
    return {true, "", ""};
  }

 private:
  std::shared_ptr<AppArmorValidator> v_;
};

}  // namespace

std::shared_ptr<PodAdmitHandler> NewPredicateAdmitHandler(GetNodeFunc get_node,
                                                          std::shared_ptr<AdmissionFailureHandler> failure_handler) {
  return std::make_shared<PredicateAdmitHandler>(std::move(get_node), std::move(failure_handler));
}

std::shared_ptr<PodAdmitHandler> NewAppArmorAdmitHandler(std::shared_ptr<AppArmorValidator> validator) {
  return std::make_shared<AppArmorAdmitHandler>(std::move(validator));
}

}  // namespace unicorv::pkg::corvlet::lifecycle
