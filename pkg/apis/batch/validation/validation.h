// Validation of jobs and cron jobs (internal form). Every check runs and
// errors come in check order; an empty list means valid.
//
// Thread safety: pure functions over their arguments (the update forms may
// repair the new metadata from the stored one, as the metadata rules do).
#pragma once

#include "machinery/util/validation/field/field.h"
#include "pkg/apis/batch/types.h"

namespace unicorv::pkg::apis::batch::validation {

using machinery::util::validation::field::ErrorList;
using machinery::util::validation::field::Path;

// Unless spec.manualSelector is true: with a selector present, metadata.uid
// is required, the template carries "controller-uid" = uid and "job-name" =
// name ("must be '<value>'"), and the selector selects exactly those labels
// ("`selector` not auto-generated" at spec.selector).
ErrorList ValidateGeneratedSelector(const Job& job);

// Non-negative parallelism, completions and active deadline; a selector
// that is present, valid and selects the template's labels; a valid pod
// template whose restart policy is "OnFailure" or "Never".
ErrorList ValidateJobSpec(const JobSpec& spec, const Path& path);

// Namespaced metadata with a DNS-subdomain name, the generated selector
// rule, then the spec.
ErrorList ValidateJob(const Job& job);
// Metadata update rules, then the spec rules of the new job with
// completions, selector and template immutable ("field is immutable").
ErrorList ValidateJobUpdate(Job& job, Job& old);
// Metadata update rules and non-negative active, succeeded and failed.
ErrorList ValidateJobUpdateStatus(Job& job, Job& old);

// The job spec rules without the selector ones, then: no selector ("will be
// auto-generated") and no manual selector.
ErrorList ValidateJobTemplateSpec(const JobTemplateSpec& spec, const Path& path);

// Namespaced metadata, then the spec: a schedule that parses (the parser's
// message otherwise), a non-negative starting deadline, a concurrency
// policy of "Allow", "Forbid" or "Replace", the job template, non-negative
// history limits.
ErrorList ValidateCronJob(const CronJob& cron);
ErrorList ValidateCronJobSpec(const CronJobSpec& spec, const Path& path);

}  // namespace unicorv::pkg::apis::batch::validation
