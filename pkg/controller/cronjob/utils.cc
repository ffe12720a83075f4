/*
 * Works out which start times of a cron job are due, builds the job for one of them, and traces
 * existing jobs back to the cron job that made them. The created-by annotation links the two
 * directions: building a job writes it, and grouping jobs parses it again to find the parent's
 * uid. The functions keep no state between calls, and only the removal from the active list
 * changes its argument.
 */
#include "pkg/controller/cronjob/utils.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/log.h"
#include "machinery/reflect/json.h"
#include "pkg/api/register.h"
#include "pkg/api/types.h"
#include "pkg/api/v1/ref.h"
#include "pkg/controller/controller_utils.h"
#include "pkg/util/cron/cron.h"

namespace unicorv::pkg::controller::cronjob {

base::Result<std::vector<metav1::Time>> GetRecentUnmetScheduleTimes(const batch::CronJob& cj,
                                                                    const metav1::Time& now) {
  auto sched = util::cron::ParseStandard(cj.Spec.Schedule);
  if (!sched.ok()) {
    return base::InvalidArgument(fmt::format("Unparseable schedule: {} : {}", cj.Spec.Schedule, sched.status().message()));
  }
  // Until a first run is recorded the creation time is the lower bound, so a new cron job owes no
  // times from before it existed.
  metav1::Time earliest = cj.Status.LastScheduleTime ? *cj.Status.LastScheduleTime : cj.ObjectMeta.CreationTimestamp;
  if (cj.Spec.StartingDeadlineSeconds) {
    metav1::Time deadline = metav1::Time::Unix(now.UnixSeconds() - *cj.Spec.StartingDeadlineSeconds, now.Nanos(),
                                               now.zone());
    // The deadline can only move the start forward. With now at 12:00, a deadline of 5400 seconds
    // and a last run at 08:00, the search starts at 10:30, so an hourly schedule yields 11:00 and
    // 12:00.
    if (earliest.Before(deadline)) earliest = deadline;
  }
  std::vector<metav1::Time> out;
  if (now.Before(earliest)) return out;
  for (metav1::Time t = sched->Next(earliest); !now.Before(t); t = sched->Next(t)) {
    // A schedule that never fires answers the zero time, which stays due
    // until the count runs over: the user is told through the error.
    out.push_back(t);
    // Tested after the push: exactly 100 due times are still returned, and the 101st turns the
    // result into an error. This also bounds the loop.
    if (out.size() > kMaxMissedStarts) {
      return base::Status(base::Code::kFailedPrecondition,
                          "Too many missed start time (> 100). Set or decrease .spec.startingDeadlineSeconds or "
                          "check clock skew.");
    }
  }
  return out;
}

metav1::OwnerReference ControllerRef(const batch::CronJob& cj) {
  return {"batch/v2alpha1", "CronJob", cj.ObjectMeta.Name, cj.ObjectMeta.UID, true, true};
}

std::map<std::string, std::string> CopyLabels(const batch::JobTemplateSpec& tmpl) { return tmpl.ObjectMeta.Labels; }

std::map<std::string, std::string> CopyAnnotations(const batch::JobTemplateSpec& tmpl) {
  return tmpl.ObjectMeta.Annotations;
}

base::Result<api::ObjectReference> GetRef(const batchv1::Job& job) {
  batchv1::Job typed = job;
  // The type is filled in on a copy, so the reference names version and kind whatever the caller's
  // job carries.
  typed.TypeMeta.APIVersion = "batch/v1";
  typed.TypeMeta.Kind = "Job";
  auto ref = pkg::api::v1::GetReference(pkg::api::Scheme(), machinery::runtime::Object::From(typed));
  if (!ref.ok()) return ref.status();
  // The braces fill members by position, so this list must follow the member order of
  // api::ObjectReference.
  return api::ObjectReference{ref->Kind,       ref->Namespace,       ref->Name,    ref->UID,
                              ref->APIVersion, ref->ResourceVersion, ref->FieldPath};
}

base::Result<batchv1::Job> GetJobFromTemplate(const batch::CronJob& cj, const metav1::Time& scheduled) {
  batchv1::Job job;
  job.ObjectMeta.Labels = CopyLabels(cj.Spec.JobTemplate);
  job.ObjectMeta.Annotations = CopyAnnotations(cj.Spec.JobTemplate);
  batch::CronJob parent = cj;
  // GetParentUIDFromJob rejects any kind but "CronJob", so the kind is set here rather than taken
  // from the input.
  parent.TypeMeta.APIVersion = "batch/v2alpha1";
  parent.TypeMeta.Kind = "CronJob";
  auto obj = machinery::runtime::Object::From(parent);
  // Has to come after the template's annotations are copied, since that assignment replaces the
  // whole map. A created-by entry in the template is overwritten.
  UNICORV_ASSIGN_OR_RETURN(job.ObjectMeta.Annotations[kCreatedByAnnotation],
                           CreatedByAnnotation({&obj, &parent.ObjectMeta}));
  // The name depends only on the cron job and the start time, so building twice for one time gives
  // the same name: "nightly" at 1700000000 becomes "nightly-1700000000".
  job.ObjectMeta.Name = fmt::format("{}-{}", cj.ObjectMeta.Name, scheduled.UnixSeconds());
  job.ObjectMeta.OwnerReferences = {ControllerRef(cj)};
  job.Spec = cj.Spec.JobTemplate.Spec;
  return job;
}

std::pair<std::string, bool> GetParentUIDFromJob(const batchv1::Job& job) {
  const auto& m = job.ObjectMeta;
  auto it = m.Annotations.find(kCreatedByAnnotation);
  if (it == m.Annotations.end()) {
    UNICORV_V(4)("Job with no created-by annotation, name {} namespace {}", m.Name, m.Namespace);
    // Callers must test the flag; the empty uid beside it carries no meaning.
    return {"", false};
  }
  api::SerializedReference sr;
  if (auto s = machinery::reflect::FromJson(it->second, &sr); !s.ok()) {
    UNICORV_V(4)("Job with unparsable created-by annotation, name {} namespace {}: {}", m.Name, m.Namespace,
                 s.message());
    return {"", false};
  }
  if (sr.Reference.Kind != "CronJob") {
    UNICORV_V(4)("Job with non-CronJob parent, name {} namespace {}", m.Name, m.Namespace);
    return {"", false};
  }
  if (sr.Reference.Namespace != m.Namespace) {
    UNICORV_V(4)("Alleged scheduledJob parent in different namespace ({}) from Job name {} namespace {}",
                 sr.Reference.Namespace, m.Name, m.Namespace);
    return {"", false};
  }
  return {sr.Reference.UID, true};
}

std::map<std::string, std::vector<batchv1::Job>> GroupJobsByParent(const std::vector<batchv1::Job>& jobs) {
  std::map<std::string, std::vector<batchv1::Job>> out;
  for (const auto& j : jobs) {
    auto [uid, found] = GetParentUIDFromJob(j);
    if (!found) {
      UNICORV_V(4)("Unable to get parent uid from job {} in namespace {}", j.ObjectMeta.Name, j.ObjectMeta.Namespace);
      continue;
    }
    out[uid].push_back(j);
  }
  return out;
}

std::pair<bool, std::string> GetFinishedStatus(const batchv1::Job& job) {
  for (const auto& c : job.Status.Conditions) {
    // A condition that is present but not "True" does not count: Complete "False" followed by
    // Failed "True" gives "Failed".
    if ((c.Type == "Complete" || c.Type == "Failed") && c.Status == "True") return {true, c.Type};
  }
  return {false, ""};
}

bool IsJobFinished(const batchv1::Job& job) { return GetFinishedStatus(job).first; }

bool JobStartTimeLess(const batchv1::Job& a, const batchv1::Job& b) {
  const auto& sa = a.Status.StartTime;
  const auto& sb = b.Status.StartTime;
  // When neither job has started this is false both ways round, so the two rank as equal, as a
  // strict ordering for sorting requires.
  if (!sb) return sa.has_value();
  if (!sa) return false;
  if (sa->Equal(*sb)) return a.ObjectMeta.Name < b.ObjectMeta.Name;
  return sa->Before(*sb);
}

bool InActiveList(const batch::CronJob& cj, const std::string& uid) {
  return std::any_of(cj.Status.Active.begin(), cj.Status.Active.end(), [&](const auto& r) { return r.UID == uid; });
}

void DeleteFromActiveList(batch::CronJob* cj, const std::string& uid) {
  if (cj == nullptr) return;
  std::vector<api::ObjectReference> kept;
  for (const auto& r : cj->Status.Active) {
    // Drops every entry with the uid and keeps the order of the rest; an unknown uid leaves the
    // list as it was.
    if (r.UID != uid) kept.push_back(r);
  }
  cj->Status.Active = std::move(kept);
}

}  // namespace unicorv::pkg::controller::cronjob
