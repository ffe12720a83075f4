#include "pkg/apis/apps/validation/validation.h"

#include "machinery/apis/meta/v1/validation/validation.h"
#include "pkg/api/validation/pod.h"
#include "pkg/api/validation/validation.h"

namespace unicorv::pkg::apis::apps::validation {

namespace field = machinery::util::validation::field;
namespace corevalidation = ::unicorv::pkg::api::validation;
using field::ErrorList;

namespace {
void Append(ErrorList* all, const ErrorList& more) { all->insert(all->end(), more.begin(), more.end()); }
}  // namespace

ErrorList ValidateStatefulSet(const StatefulSet& set) {
  ErrorList errs = corevalidation::ValidateObjectMeta(set.ObjectMeta, true, corevalidation::NameIsDNSSubdomain,
                                                      field::NewPath("metadata"));
  const auto& spec = set.Spec;
  const field::Path sp = field::NewPath("spec");
  Append(&errs, corevalidation::ValidateNonnegativeField(spec.Replicas, sp.Child("replicas")));
  if (!spec.Selector) {
    errs.push_back(field::Required(sp.Child("selector"), ""));
  } else {
    Append(&errs, metav1::validation::ValidateLabelSelector(&*spec.Selector, sp.Child("selector")));
    if (spec.Selector->MatchLabels.empty() && spec.Selector->MatchExpressions.empty()) {
      errs.push_back(field::Invalid(sp.Child("selector"), "", "empty selector is invalid for statefulset"));
    }
  }
  Append(&errs, corevalidation::ValidatePodTemplateSpec(spec.Template, sp.Child("template")));
  if (spec.PodManagementPolicy != kOrderedReadyPodManagement && spec.PodManagementPolicy != kParallelPodManagement) {
    errs.push_back(field::NotSupported(sp.Child("podManagementPolicy"), spec.PodManagementPolicy,
                                       {kOrderedReadyPodManagement, kParallelPodManagement}));
  }
  const auto& strategy = spec.UpdateStrategy;
  const field::Path up = sp.Child("updateStrategy");
  if (strategy.Type != kOnDeleteStatefulSetStrategyType && strategy.Type != kRollingUpdateStatefulSetStrategyType) {
    errs.push_back(field::NotSupported(up.Child("type"), strategy.Type,
                                       {kOnDeleteStatefulSetStrategyType, kRollingUpdateStatefulSetStrategyType}));
  }
  if (strategy.RollingUpdate) {
    if (strategy.Type != kRollingUpdateStatefulSetStrategyType) {
      errs.push_back(field::Invalid(up.Child("rollingUpdate"), "",
                                    "only allowed for updateStrategy 'RollingUpdate'"));
    }
    Append(&errs, corevalidation::ValidateNonnegativeField(strategy.RollingUpdate->Partition,
                                                           up.Child("rollingUpdate", "partition")));
  }
  return errs;
}

}  // namespace unicorv::pkg::apis::apps::validation
