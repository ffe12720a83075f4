/*
 * Checks job and cron job objects and gathers what is wrong as a list of field errors. Each public
 * function hands a path down to the helpers, which extend it, so an error names the full place,
 * such as spec.jobTemplate.spec.selector. JobSpecCommon holds the rules that jobs and cron job
 * templates share; the two callers then differ on the selector, which a job must have and a
 * template must not. Nothing here fills in defaults, so required values must be set before the
 * call.
 */
#include "pkg/apis/batch/validation/validation.h"

#include <map>
#include <string>

#include "machinery/apis/meta/v1/helpers.h"
#include "machinery/apis/meta/v1/validation/validation.h"
#include "pkg/api/validation/pod.h"
#include "pkg/api/validation/validation.h"
#include "pkg/util/cron/cron.h"

namespace unicorv::pkg::apis::batch::validation {

namespace field = machinery::util::validation::field;
namespace core = ::unicorv::pkg::api::validation;

namespace {

// The `true` marks the object as namespaced, so an empty namespace is reported at
// metadata.namespace. The path is fixed, so this suits top-level objects only, not the metadata
// nested in a template.
ErrorList ValidateMeta(const metav1::ObjectMeta& meta) {
  return core::ValidateObjectMeta(meta, true, core::NameIsDNSSubdomain, field::NewPath("metadata"));
}

// The rules a job spec and a job template's spec share.
ErrorList JobSpecCommon(const JobSpec& spec, const Path& path) {
  ErrorList errs;
  // An unset count is skipped, 0 passes and -1 is an error. The order of these checks is the order
  // of the errors, which the tests compare exactly.
  if (spec.Parallelism) field::Append(errs, core::ValidateNonnegativeField(*spec.Parallelism, path.Child("parallelism")));
  if (spec.Completions) field::Append(errs, core::ValidateNonnegativeField(*spec.Completions, path.Child("completions")));
  if (spec.BackoffLimit) field::Append(errs, core::ValidateNonnegativeField(*spec.BackoffLimit, path.Child("backoffLimit")));
  if (spec.ActiveDeadlineSeconds) {
    field::Append(errs,
                  core::ValidateNonnegativeField(*spec.ActiveDeadlineSeconds, path.Child("activeDeadlineSeconds")));
  }
  field::Append(errs, core::ValidatePodTemplateSpec(spec.Template, path.Child("template")));
  // The pod template check accepts "Always", so this narrower rule is what stops it for jobs. An
  // empty policy matches neither constant and is reported as well.
  const std::string& policy = spec.Template.Spec.RestartPolicy;
  if (policy != api::kRestartPolicyOnFailure && policy != api::kRestartPolicyNever) {
    errs.push_back(field::NotSupported(path.Child("template", "spec", "restartPolicy"), policy,
                                       {api::kRestartPolicyOnFailure, api::kRestartPolicyNever}));
  }
  return errs;
}

// These counters are plain numbers, not optionals, so all three are checked each time.
ErrorList ValidateJobStatus(const JobStatus& status, const Path& path) {
  ErrorList errs;
  field::Append(errs, core::ValidateNonnegativeField(status.Active, path.Child("active")));
  field::Append(errs, core::ValidateNonnegativeField(status.Succeeded, path.Child("succeeded")));
  field::Append(errs, core::ValidateNonnegativeField(status.Failed, path.Child("failed")));
  return errs;
}

}  // namespace

ErrorList ValidateGeneratedSelector(const Job& job) {
  ErrorList errs;
  // An unset manualSelector counts as false. A missing selector is left to ValidateJobSpec, so
  // ValidateJob reports it once rather than twice.
  if (job.Spec.ManualSelector.value_or(false) || !job.Spec.Selector) return errs;
  const std::string& uid = job.ObjectMeta.UID;
  const std::string& name = job.ObjectMeta.Name;
  // Without a uid the selector would read "controller-uid=", which selects
  // other jobs' pods.
  if (uid.empty()) errs.push_back(field::Required(field::NewPath("metadata", "uid"), ""));
  const Path tmeta = field::NewPath("spec", "template", "metadata");
  // The label checks still run with an empty uid. A job whose uid was cleared while its template
  // says "1234" gets the uid error, this label error and the selector error below.
  field::Append(errs, core::ValidateHasLabel(job.Spec.Template.ObjectMeta, tmeta, "controller-uid", uid));
  field::Append(errs, core::ValidateHasLabel(job.Spec.Template.ObjectMeta, tmeta, "job-name", name));
  // The selector is tried against a set holding just these two labels, so one that demands
  // anything more fails. With uid 1234, {controller-uid: 1234} matches, while the same selector
  // plus tier=batch does not, even if the template carries tier=batch.
  const std::map<std::string, std::string> expected = {{"controller-uid", uid}, {"job-name", name}};
  // A selector that can't be converted is passed over here; its form is checked by
  // ValidateLabelSelector in ValidateJobSpec.
  if (auto sel = metav1::LabelSelectorAsSelector(&*job.Spec.Selector); sel.ok() && !sel->Matches(expected)) {
    errs.push_back(field::Invalid(field::NewPath("spec", "selector"), "", "`selector` not auto-generated"));
  }
  return errs;
}

ErrorList ValidateJobSpec(const JobSpec& spec, const Path& path) {
  ErrorList errs = JobSpecCommon(spec, path);
  // Returns early because the steps below dereference the selector.
  if (!spec.Selector) {
    errs.push_back(field::Required(path.Child("selector"), ""));
    return errs;
  }
  field::Append(errs, metav1::validation::ValidateLabelSelector(&*spec.Selector, path.Child("selector")));
  // Whether written by hand or generated, the selector must pick the pods
  // the job makes.
  if (auto sel = metav1::LabelSelectorAsSelector(&*spec.Selector);
      sel.ok() && !sel->Matches(spec.Template.ObjectMeta.Labels)) {
    // The error is placed on the template's labels, not on the selector. Extra labels do no harm:
    // the selector app=pi accepts a template labelled app=pi, tier=batch.
    errs.push_back(field::Invalid(path.Child("template", "metadata", "labels"), "",
                                  "`selector` does not match template `labels`"));
  }
  return errs;
}

ErrorList ValidateJob(const Job& job) {
  ErrorList errs = ValidateMeta(job.ObjectMeta);
  field::Append(errs, ValidateGeneratedSelector(job));
  field::Append(errs, ValidateJobSpec(job.Spec, field::NewPath("spec")));
  return errs;
}

// The generated selector rule isn't run again; instead the selector and template are held equal to
// the stored ones. Parallelism, backoff limit and active deadline aren't compared, so they may
// change on a stored job.
ErrorList ValidateJobUpdate(Job& job, Job& old) {
  ErrorList errs = core::ValidateObjectMetaUpdate(job.ObjectMeta, old.ObjectMeta, field::NewPath("metadata"));
  const Path sp = field::NewPath("spec");
  field::Append(errs, ValidateJobSpec(job.Spec, sp));
  // The optionals are compared whole, so going from unset to 3 is a change just as going from 2 to
  // 3 is.
  field::Append(errs, core::ValidateImmutableField(job.Spec.Completions, old.Spec.Completions, sp.Child("completions")));
  field::Append(errs, core::ValidateImmutableField(job.Spec.Selector, old.Spec.Selector, sp.Child("selector")));
  field::Append(errs, core::ValidateImmutableField(job.Spec.Template, old.Spec.Template, sp.Child("template")));
  return errs;
}

// Only metadata and status are looked at; a difference in the spec brings no error from here.
ErrorList ValidateJobUpdateStatus(Job& job, Job& old) {
  ErrorList errs = core::ValidateObjectMetaUpdate(job.ObjectMeta, old.ObjectMeta, field::NewPath("metadata"));
  field::Append(errs, ValidateJobStatus(job.Status, field::NewPath("status")));
  return errs;
}

ErrorList ValidateJobTemplateSpec(const JobTemplateSpec& spec, const Path& path) {
  const Path sp = path.Child("spec");
  // The shared rules run first, so their errors come before the two selector ones.
  ErrorList errs = JobSpecCommon(spec.Spec, sp);
  // Each job made from the template gets a selector of its own.
  if (spec.Spec.Selector) errs.push_back(field::Invalid(sp.Child("selector"), "", "`selector` will be auto-generated"));
  // An explicit false passes like an unset value; only true is refused.
  if (spec.Spec.ManualSelector.value_or(false)) {
    errs.push_back(field::NotSupported(sp.Child("manualSelector"), true, {"nil", "false"}));
  }
  return errs;
}

ErrorList ValidateCronJobSpec(const CronJobSpec& spec, const Path& path) {
  ErrorList errs;
  // An empty schedule is never parsed, so it yields one "required" error and no parser message.
  // Besides five-field schedules, the parser takes descriptors such as "@every 5m".
  if (spec.Schedule.empty()) {
    errs.push_back(field::Required(path.Child("schedule"), ""));
  } else if (auto s = util::cron::ParseStandard(spec.Schedule); !s.ok()) {
    errs.push_back(field::Invalid(path.Child("schedule"), spec.Schedule, s.status().message()));
  }
  if (spec.StartingDeadlineSeconds) {
    field::Append(errs, core::ValidateNonnegativeField(*spec.StartingDeadlineSeconds,
                                                       path.Child("startingDeadlineSeconds")));
  }
  const std::string& policy = spec.ConcurrencyPolicy;
  // Empty and unknown policies are told apart: the first is a missing value, the second gets the
  // list of supported ones.
  if (policy.empty()) {
    errs.push_back(field::Required(path.Child("concurrencyPolicy"), ""));
  } else if (policy != kAllowConcurrent && policy != kForbidConcurrent && policy != kReplaceConcurrent) {
    errs.push_back(field::NotSupported(path.Child("concurrencyPolicy"), policy,
                                       {kAllowConcurrent, kForbidConcurrent, kReplaceConcurrent}));
  }
  // Runs before the history limits, so template errors are listed ahead of theirs.
  field::Append(errs, ValidateJobTemplateSpec(spec.JobTemplate, path.Child("jobTemplate")));
  if (spec.SuccessfulJobsHistoryLimit) {
    field::Append(errs, core::ValidateNonnegativeField(*spec.SuccessfulJobsHistoryLimit,
                                                       path.Child("successfulJobsHistoryLimit")));
  }
  if (spec.FailedJobsHistoryLimit) {
    field::Append(errs, core::ValidateNonnegativeField(*spec.FailedJobsHistoryLimit,
                                                       path.Child("failedJobsHistoryLimit")));
  }
  return errs;
}

ErrorList ValidateCronJob(const CronJob& cron) {
  ErrorList errs = ValidateMeta(cron.ObjectMeta);
  field::Append(errs, ValidateCronJobSpec(cron.Spec, field::NewPath("spec")));
  return errs;
}

}  // namespace unicorv::pkg::apis::batch::validation
