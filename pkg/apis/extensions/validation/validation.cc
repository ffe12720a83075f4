/*
 * Checks deployments, replica sets, daemon sets, scale objects and rollback requests, gathering
 * field errors into one list instead of stopping at the first. For the workload kinds, create runs
 * the metadata rules and then a spec helper, while update swaps in the metadata update rules and
 * calls the same helper, so both paths share one set of spec rules. The spec helpers build on a
 * common selector-and-template check, and the rolling-update settings go through one parser for
 * integers and percentages. Errors keep the order in which the checks run, which callers can
 * observe.
 */
#include "pkg/apis/extensions/validation/validation.h"

#include <string>

#include "machinery/apis/meta/v1/helpers.h"
#include "machinery/apis/meta/v1/validation/validation.h"
#include "pkg/api/validation/pod.h"
#include "pkg/api/validation/validation.h"

namespace unicorv::pkg::apis::extensions::validation {

namespace field = machinery::util::validation::field;
namespace corevalidation = ::unicorv::pkg::api::validation;

namespace {

using field::ErrorList;
using field::Path;

void Append(ErrorList* all, const ErrorList& more) { all->insert(all->end(), more.begin(), more.end()); }

// The `true` marks the object as namespaced, so a missing namespace is an error along with a name
// that is not a DNS subdomain.
ErrorList ValidateMeta(const metav1::ObjectMeta& meta) {
  return corevalidation::ValidateObjectMeta(meta, true, corevalidation::NameIsDNSSubdomain, field::NewPath("metadata"));
}

// Selector and template, shared by the three workload kinds. With
// `on_many_nodes` the template's pods may run on several machines at once, so
// its GCE persistent disks must be mounted read-only.
ErrorList ValidateSelectorAndTemplate(const std::optional<metav1::LabelSelector>& selector,
                                      const api::PodTemplateSpec& tmpl, const Path& sp, bool on_many_nodes = false) {
  ErrorList errs;
  // A missing selector and an empty one are told apart: the first is a required-field error, the
  // second an invalid value. By the Kubernetes convention an empty selector matches everything, so
  // it would claim unrelated pods.
  if (!selector) {
    errs.push_back(field::Required(sp.Child("selector"), ""));
  } else {
    Append(&errs, metav1::validation::ValidateLabelSelector(&*selector, sp.Child("selector")));
    if (selector->MatchLabels.empty() && selector->MatchExpressions.empty()) {
      errs.push_back(field::Invalid(sp.Child("selector"), "", "empty selector is not valid for this kind"));
    } else if (auto sel = metav1::LabelSelectorAsSelector(&*selector);
               sel.ok() && !sel->Matches(tmpl.ObjectMeta.Labels)) {
      // Reached when the selector converts and fails to match. A workload whose template lacks the
      // selected labels would create pods it does not recognise as its own. A selector that cannot
      // be converted adds no mismatch error.
      errs.push_back(field::Invalid(sp.Child("template", "metadata", "labels"), "",
                                    "`selector` does not match template `labels`"));
    }
  }
  // Runs whatever the selector gave, so template errors are reported together with selector
  // errors.
  Append(&errs, corevalidation::ValidatePodTemplateSpec(tmpl, sp.Child("template")));
  if (on_many_nodes) {
    Append(&errs, corevalidation::ValidateReadOnlyPersistentDisks(tmpl.Spec.Volumes, sp.Child("template", "spec", "volumes")));
  }
  if (tmpl.Spec.RestartPolicy != api::kRestartPolicyAlways) {
    errs.push_back(field::NotSupported(sp.Child("template", "spec", "restartPolicy"), tmpl.Spec.RestartPolicy,
                                       {api::kRestartPolicyAlways}));
  }
  return errs;
}

// A non-negative integer or a percentage "N%"; *value gets the number
// (the integer, or N), 0 when malformed.
ErrorList ValidateIntOrPercent(const IntOrString& v, const Path& path, bool max_100, int64_t* value) {
  // The output is set to 0 before any parsing, so callers can test it without first looking at the
  // returned errors.
  ErrorList errs;
  *value = 0;
  // An integer is stored even when negative: -1 gives one sign error and a value of -1, which does
  // not trip the callers' tests for 0. The 100 limit does not apply to integers.
  if (v.type == machinery::util::intstr::Type::kInt) {
    *value = v.intVal;
    Append(&errs, corevalidation::ValidateNonnegativeField(v.intVal, path));
    return errs;
  }
  const std::string& s = v.strVal;
  // At least one digit must precede the '%'. The cap of 11 characters leaves at most ten digits,
  // so the largest number, 9999999999, fits in 64 bits and std::stoll below cannot throw.
  bool ok = s.size() >= 2 && s.back() == '%' && s.size() <= 11;
  // Looks at everything before the final '%' and stops at the first character that is not a digit,
  // so "-5%" and "5.5%" are both malformed.
  for (size_t i = 0; ok && i + 1 < s.size(); ++i) ok = s[i] >= '0' && s[i] <= '9';
  if (!ok) {
    errs.push_back(field::Invalid(path, s, "must be an integer or percentage (e.g '5%')"));
    return errs;
  }
  *value = std::stoll(s.substr(0, s.size() - 1));
  // The value stays as parsed after this error: "101%" leaves 101, so it is not mistaken for 0 by
  // the caller.
  if (max_100 && *value > 100) errs.push_back(field::Invalid(path, s, "must not be greater than 100%"));
  return errs;
}

}  // namespace

namespace {
ErrorList DeploymentSpecErrors(const Deployment& d) {
  ErrorList errs;
  const auto& spec = d.Spec;
  const Path sp = field::NewPath("spec");
  Append(&errs, corevalidation::ValidateNonnegativeField(spec.Replicas, sp.Child("replicas")));
  Append(&errs, ValidateSelectorAndTemplate(spec.Selector, spec.Template, sp));
  const Path st = sp.Child("strategy");
  // The rolling-update settings must agree with the type: forbidden for "Recreate", required for
  // "RollingUpdate". With an unknown type they are not examined, and the type error stands alone.
  if (spec.Strategy.Type == kRecreateDeploymentStrategyType) {
    if (spec.Strategy.RollingUpdate) {
      errs.push_back(field::Forbidden(st.Child("rollingUpdate"),
                                      "may not be specified when strategy `type` is 'Recreate'"));
    }
  } else if (spec.Strategy.Type == kRollingUpdateDeploymentStrategyType) {
    if (!spec.Strategy.RollingUpdate) {
      errs.push_back(field::Required(st.Child("rollingUpdate"), "this should be defaulted and never be nil"));
    } else {
      const Path ru = st.Child("rollingUpdate");
      int64_t unavailable = 0, surge = 0;
      Append(&errs, ValidateIntOrPercent(spec.Strategy.RollingUpdate->MaxUnavailable, ru.Child("maxUnavailable"),
                                         true, &unavailable));
      Append(&errs, ValidateIntOrPercent(spec.Strategy.RollingUpdate->MaxSurge, ru.Child("maxSurge"), false, &surge));
      // With both at 0 a rollout could neither remove an old pod nor add a new one, so it would
      // never advance. Percentages compare by their bare number, so 0 and "0%" count the same. A
      // malformed value also counts as 0 here.
      if (unavailable == 0 && surge == 0) {
        errs.push_back(field::Invalid(ru.Child("maxUnavailable"), 0, "may not be 0 when `maxSurge` is 0"));
      }
    }
  } else {
    errs.push_back(field::NotSupported(st.Child("type"), spec.Strategy.Type,
                                       {kRecreateDeploymentStrategyType, kRollingUpdateDeploymentStrategyType}));
  }
  Append(&errs, corevalidation::ValidateNonnegativeField(spec.MinReadySeconds, sp.Child("minReadySeconds")));
  if (spec.RevisionHistoryLimit) {
    Append(&errs, corevalidation::ValidateNonnegativeField(*spec.RevisionHistoryLimit,
                                                           sp.Child("revisionHistoryLimit")));
  }
  if (spec.RollbackTo) {
    Append(&errs, corevalidation::ValidateNonnegativeField(spec.RollbackTo->Revision,
                                                           sp.Child("rollbackTo", "revision")));
  }
  // The comparison is strict: 10 against 10 is refused. A new pod counts as available only after
  // being ready for minReadySeconds, so a deadline no longer than that would expire before
  // progress could show.
  if (spec.ProgressDeadlineSeconds && *spec.ProgressDeadlineSeconds <= spec.MinReadySeconds) {
    errs.push_back(field::Invalid(sp.Child("progressDeadlineSeconds"), *spec.ProgressDeadlineSeconds,
                                  "must be greater than minReadySeconds"));
  }
  return errs;
}

ErrorList ReplicaSetSpecErrors(const ReplicaSet& rs) {
  ErrorList errs;
  const Path sp = field::NewPath("spec");
  Append(&errs, corevalidation::ValidateNonnegativeField(rs.Spec.Replicas, sp.Child("replicas")));
  Append(&errs, corevalidation::ValidateNonnegativeField(rs.Spec.MinReadySeconds, sp.Child("minReadySeconds")));
  // A single replica may mount its disk writable; from two replicas on, the pods may land on
  // different machines and the read-only rule applies.
  Append(&errs, ValidateSelectorAndTemplate(rs.Spec.Selector, rs.Spec.Template, sp, rs.Spec.Replicas > 1));
  return errs;
}
}  // namespace

ErrorList ValidateDeployment(const Deployment& d) {
  ErrorList errs = ValidateMeta(d.ObjectMeta);
  Append(&errs, DeploymentSpecErrors(d));
  return errs;
}

ErrorList ValidateReplicaSet(const ReplicaSet& rs) {
  ErrorList errs = ValidateMeta(rs.ObjectMeta);
  Append(&errs, ReplicaSetSpecErrors(rs));
  return errs;
}

ErrorList ValidateDaemonSet(const DaemonSet& ds) {
  ErrorList errs = ValidateMeta(ds.ObjectMeta);
  Append(&errs, DaemonSetSpecErrors(ds));
  return errs;
}

// Has external linkage, unlike the deployment and replica set helpers, because daemon set updates
// are validated from another source file.
ErrorList DaemonSetSpecErrors(const DaemonSet& ds) {
  ErrorList errs;
  const auto& spec = ds.Spec;
  const Path sp = field::NewPath("spec");
  // A daemon's pods run on every chosen node.
  Append(&errs, ValidateSelectorAndTemplate(spec.Selector, spec.Template, sp, true));
  Append(&errs, corevalidation::ValidateNonnegativeField(spec.MinReadySeconds, sp.Child("minReadySeconds")));
  Append(&errs, corevalidation::ValidateNonnegativeField(spec.TemplateGeneration, sp.Child("templateGeneration")));
  if (spec.RevisionHistoryLimit) {
    Append(&errs, corevalidation::ValidateNonnegativeField(*spec.RevisionHistoryLimit,
                                                           sp.Child("revisionHistoryLimit")));
  }
  const Path us = sp.Child("updateStrategy");
  const auto& strategy = spec.UpdateStrategy;
  // "OnDelete" needs no further check, and rolling-update settings left beside it are ignored,
  // whereas a "Recreate" deployment refuses them.
  if (strategy.Type == kRollingUpdateDaemonSetStrategyType) {
    if (!strategy.RollingUpdate) {
      errs.push_back(field::Required(us.Child("rollingUpdate"), ""));
    } else {
      int64_t unavailable = 0;
      const Path mu = us.Child("rollingUpdate", "maxUnavailable");
      Append(&errs, ValidateIntOrPercent(strategy.RollingUpdate->MaxUnavailable, mu, true, &unavailable));
      // There is no surge setting to make up for a 0 here, so 0 alone would stall the update. A
      // malformed value is also 0 and gives two errors on the same field.
      if (unavailable == 0) errs.push_back(field::Invalid(mu, 0, "cannot be 0"));
    }
  } else if (strategy.Type != kOnDeleteDaemonSetStrategyType) {
    errs.push_back(field::NotSupported(us.Child("type"), strategy.Type,
                                       {kOnDeleteDaemonSetStrategyType, kRollingUpdateDaemonSetStrategyType}));
  }
  return errs;
}

// The stored object serves the metadata comparison alone; the new spec is judged by itself,
// without regard to what it was before.
ErrorList ValidateDeploymentUpdate(Deployment& now, Deployment& before) {
  ErrorList errs = corevalidation::ValidateObjectMetaUpdate(now.ObjectMeta, before.ObjectMeta, field::NewPath("metadata"));
  Append(&errs, DeploymentSpecErrors(now));
  return errs;
}

ErrorList ValidateReplicaSetUpdate(ReplicaSet& now, ReplicaSet& before) {
  ErrorList errs = corevalidation::ValidateObjectMetaUpdate(now.ObjectMeta, before.ObjectMeta, field::NewPath("metadata"));
  Append(&errs, ReplicaSetSpecErrors(now));
  return errs;
}

field::ErrorList ValidateScale(const Scale& scale) {
  field::ErrorList errs = corevalidation::ValidateObjectMeta(scale.ObjectMeta, true, corevalidation::NameIsDNSSubdomain,
                                                             field::NewPath("metadata"));
  // Zero is accepted, so a workload can be scaled down to nothing.
  if (scale.Spec.Replicas < 0) {
    errs.push_back(field::Invalid(field::NewPath("spec", "replicas"), scale.Spec.Replicas,
                                  "must be greater than or equal to 0"));
  }
  return errs;
}

field::ErrorList ValidateDeploymentRollback(const DeploymentRollback& rollback) {
  field::ErrorList errs =
      corevalidation::ValidateAnnotations(rollback.UpdatedAnnotations, field::NewPath("updatedAnnotations"));
  if (rollback.Name.empty()) errs.push_back(field::Required(field::NewPath("name"), "name is required"));
  // Revision 0 passes; by the Kubernetes convention it asks for the previous revision rather than
  // a numbered one.
  auto rev = corevalidation::ValidateNonnegativeField(rollback.RollbackTo.Revision,
                                                      field::NewPath("rollbackTo", "revision"));
  errs.insert(errs.end(), rev.begin(), rev.end());
  return errs;
}

}  // namespace unicorv::pkg::apis::extensions::validation
