/*
 * Checks a stateful set at creation by running the shared metadata, label selector and pod
 * template validators, adding the rules that belong to stateful sets, and gathering the results
 * into one ErrorList. A failed check does not stop the later ones, so errors come out in check
 * order: metadata, replicas, selector, template, pod management policy, update strategy. The
 * template goes through a helper that edits a copy, so the caller's set stays as it was.
 */
#include "pkg/apis/apps/validation/validation.h"

#include <charconv>
#include <string>

#include "machinery/apis/meta/v1/validation/validation.h"
#include "pkg/api/validation/pod.h"
#include "pkg/api/validation/validation.h"

namespace unicorv::pkg::apis::apps::validation {

namespace field = machinery::util::validation::field;
namespace corevalidation = ::unicorv::pkg::api::validation;
using field::ErrorList;

namespace {
void Append(ErrorList* all, const ErrorList& more) { all->insert(all->end(), more.begin(), more.end()); }

// The set's controller gives each pod a volume per claim template, so the
// template's containers may mount those names. The template is checked with a
// stand-in volume for each claim name it does not already hold; errors found
// on the stand-ins are dropped, as the user wrote no such volume.
ErrorList ValidateTemplateWithClaims(const StatefulSetSpec& spec, const field::Path& path) {
  api::PodTemplateSpec tmpl = spec.Template;
  const size_t own = tmpl.Spec.Volumes.size();
  for (const auto& claim : spec.VolumeClaimTemplates) {
    const std::string& name = claim.ObjectMeta.Name;
    bool held = false;
    for (const auto& v : tmpl.Spec.Volumes) held = held || v.Name == name;
    if (held) continue;
    api::Volume v;
    v.Name = name;
    v.VolumeSource.PersistentVolumeClaim = api::PersistentVolumeClaimVolumeSource{name.empty() ? "claim" : name};
    tmpl.Spec.Volumes.push_back(std::move(v));
  }
  ErrorList errs = corevalidation::ValidatePodTemplateSpec(tmpl, path);
  const std::string volumes = path.Child("spec", "volumes").String() + "[";
  std::erase_if(errs, [&](const field::Error& e) {
    if (!e.field.starts_with(volumes)) return false;
    // Parsing stops at the closing bracket. With one user volume, an error at "volumes[0].name"
    // reads 0 and is kept, while "volumes[1].name" reads 1, which is not below own, and is
    // dropped. Errors outside the volume list, such as those on mounts, were already kept by the
    // prefix test.
    size_t index = 0;
    std::from_chars(e.field.data() + volumes.size(), e.field.data() + e.field.size(), index);
    return index >= own;
  });
  return errs;
}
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
    // A selector that is present but has neither labels nor expressions gets its own error,
    // separate from the Required error for an absent one.
    if (spec.Selector->MatchLabels.empty() && spec.Selector->MatchExpressions.empty()) {
      errs.push_back(field::Invalid(sp.Child("selector"), "", "empty selector is invalid for statefulset"));
    }
  }
  Append(&errs, ValidateTemplateWithClaims(spec, sp.Child("template")));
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
  // Parameters are optional: a "RollingUpdate" type without them passes. The partition is checked
  // even when the type is wrong, so "OnDelete" with partition -1 reports both rollingUpdate and
  // rollingUpdate.partition.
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
