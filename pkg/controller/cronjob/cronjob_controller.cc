/*
 * Drives one pass after another over the cron jobs of the cluster. SyncAll lists jobs and then
 * cron jobs, SyncLists groups the jobs by parent UID, and SyncOne handles one cron job with its
 * children. SyncOne edits its own copy of the cron job: it corrects the active list, stores it,
 * adopts children that have no controller, and then starts at most one job. Whichever way a sync
 * ends, it trims the finished jobs last. Calls on single objects go through three small control
 * interfaces, so a test can take the place of the API server.
 */
#include "pkg/controller/cronjob/cronjob_controller.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/log.h"
#include "base/worker_pool.h"
#include "client/corvane/typed/resource_client.h"
#include "machinery/api/errors/errors.h"
#include "machinery/apis/meta/v1/helpers.h"
#include "machinery/reflect/json.h"
#include "machinery/reflect/print.h"
#include "machinery/util/runtime/runtime.h"
#include "pkg/api/v1/ref.h"
#include "pkg/api/register.h"
#include "pkg/controller/controller_ref_manager.h"
#include "pkg/controller/rate_limiter_metric.h"

namespace unicorv::pkg::controller::cronjob {

namespace {

namespace apierrors = ::unicorv::machinery::api::errors;
using client::tools::record::kEventTypeNormal;
using client::tools::record::kEventTypeWarning;

// Passes job calls straight to the batch/v1 client and hands its errors back unchanged. The shared
// pointer keeps the clientset alive as long as the control.
class RealJobControl final : public JobControlInterface {
 public:
  explicit RealJobControl(std::shared_ptr<client::corvane::Clientset> cs) : cs_(std::move(cs)) {}
  std::pair<batchv1::Job, Error> CreateJob(const std::string& ns, const batchv1::Job& job) override {
    return cs_->BatchV1()->Jobs(ns).Create(job);
  }
  Error DeleteJob(const std::string& ns, const std::string& name) override {
    return cs_->BatchV1()->Jobs(ns).Delete(name, nullptr);
  }
  std::pair<batchv1::Job, Error> GetJob(const std::string& ns, const std::string& name) override {
    return cs_->BatchV1()->Jobs(ns).Get(name, {});
  }
  std::pair<batchv1::Job, Error> PatchJob(const std::string& ns, const std::string& name,
                                          const std::string& patch_type, const std::string& patch) override {
    return cs_->BatchV1()->Jobs(ns).Patch(name, patch_type, patch);
  }
  std::pair<batchv1::Job, Error> UpdateJob(const std::string& ns, const batchv1::Job& job) override {
    return cs_->BatchV1()->Jobs(ns).Update(job);
  }

 private:
  std::shared_ptr<client::corvane::Clientset> cs_;
};

class RealPodControl final : public PodControlInterface {
 public:
  explicit RealPodControl(std::shared_ptr<client::corvane::Clientset> cs) : cs_(std::move(cs)) {}
  Error DeletePod(const std::string& ns, const std::string& name) override {
    return cs_->CoreV1()->Pods(ns).Delete(name, nullptr);
  }
  // An empty selector would leave the list unrestricted and return the pods of the whole
  // namespace, so DeleteJob checks its selector before it calls this.
  std::pair<v1::PodList, Error> ListPods(const std::string& ns, const std::string& selector) override {
    metav1::ListOptions o;
    o.LabelSelector = selector;
    return cs_->CoreV1()->Pods(ns).List(o);
  }

 private:
  std::shared_ptr<client::corvane::Clientset> cs_;
};

// Writes through batch/v2alpha1, the version SyncAll lists cron jobs with. The namespace comes
// from the object itself.
class RealCronJobControl final : public CronJobControlInterface {
 public:
  explicit RealCronJobControl(std::shared_ptr<client::corvane::Clientset> cs) : cs_(std::move(cs)) {}
  std::pair<batch::CronJob, Error> UpdateStatus(const batch::CronJob& cj) override {
    return cs_->BatchV2alpha1()->CronJobs(cj.ObjectMeta.Namespace).UpdateStatus(cj);
  }

 private:
  std::shared_ptr<client::corvane::Clientset> cs_;
};

std::string NameForLog(const batch::CronJob& cj) { return cj.ObjectMeta.Namespace + "/" + cj.ObjectMeta.Name; }

}  // namespace

std::shared_ptr<CronJobController> CronJobController::New(std::shared_ptr<client::corvane::Clientset> client,
                                                          Options options) {
  return std::make_shared<CronJobController>(std::move(client), std::move(options));
}

// The clock is borrowed and must outlive the controller. A null client works only when the options
// bring a recorder and all three controls, since the defaults call through the client. SyncAll
// needs a client in any case.
CronJobController::CronJobController(std::shared_ptr<client::corvane::Clientset> client, Options options)
    : client_(std::move(client)), clock_(options.clock ? options.clock : &base::clock::RealClock::Get()) {
  if (client_) RegisterRateLimiterMetric("cronjob_controller", client_.get());
  if (options.recorder) {
    recorder_ = std::move(options.recorder);
  } else {
    events_ = ::unicorv::client::corvane::events::NewEventRecording(client_, "cronjob-controller");
    recorder_ = events_.recorder;
  }
  jobs_ = options.jobs ? std::move(options.jobs) : std::make_shared<RealJobControl>(client_);
  pods_ = options.pods ? std::move(options.pods) : std::make_shared<RealPodControl>(client_);
  cronjobs_ = options.cronjobs ? std::move(options.cronjobs) : std::make_shared<RealCronJobControl>(client_);
}

CronJobController::~CronJobController() {
  if (events_.broadcaster) events_.broadcaster->Shutdown();
}

metav1::Time CronJobController::Now() const {
  // Splits the time since the epoch into whole seconds and the rest: 1,500,000,000 ns becomes
  // second 1 and 500,000,000 ns.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now().time_since_epoch()).count();
  return metav1::Time::Unix(ns / 1000000000, ns % 1000000000);
}

void CronJobController::Record(const batch::CronJob& cj, const std::string& type, const std::string& reason,
                               const std::string& msg) {
  // Kind and version are set on a copy, so the object that SyncOne later writes back stays as it
  // was.
  batch::CronJob copy = cj;
  copy.TypeMeta.APIVersion = "batch/v2alpha1";
  copy.TypeMeta.Kind = "CronJob";
  recorder_->Event(machinery::runtime::Object::From(copy), type, reason, msg);
}

// The callback holds a plain `this`, so the controller must stay alive until the run has ended.
std::shared_ptr<StartedWorkers> CronJobController::Start(std::stop_token stop) {
  return StartWorkers({.starting = "Starting CronJob Manager",
                       .shutting = "Shutting down CronJob Manager",
                       .every = {{[this] {
                                    // Lists from the API server.
                                    base::WorkerPool::Blocking blocking;
                                    SyncAll();
                                  },
                                  std::chrono::seconds(10)}}},
                      stop, *clock_);
}

void CronJobController::Run(std::stop_token stop) { Start(stop)->Wait(); }

void CronJobController::SyncAll() {
  // Jobs are read before cron jobs, so the parents are at least as recent as the children. A job
  // released because its parent is being deleted then meets a parent that already carries its
  // deletion time, and SyncOne does not adopt it again. If either list fails, the pass ends
  // without touching anything, and the next period tries again.
  auto [jobs, jerr] = client_->BatchV1()->Jobs("").List({});
  if (jerr) {
    machinery::util::runtime::HandleError(base::Status(base::Code::kUnknown, "can't list Jobs: " + jerr.Text()));
    return;
  }
  UNICORV_V(4)("Found {} jobs", jobs.Items.size());
  auto [cjs, cerr] = client_->BatchV2alpha1()->CronJobs("").List({});
  if (cerr) {
    machinery::util::runtime::HandleError(base::Status(base::Code::kUnknown, "can't list CronJobs: " + cerr.Text()));
    return;
  }
  UNICORV_V(4)("Found {} cronjobs", cjs.Items.size());
  SyncLists(jobs.Items, cjs.Items);
}

void CronJobController::SyncLists(const std::vector<batchv1::Job>& jobs, const std::vector<batch::CronJob>& cronjobs) {
  auto groups = GroupJobsByParent(jobs);
  UNICORV_V(4)("Found {} groups", groups.size());
  for (const auto& cj : cronjobs) {
    // The lookup creates an empty group for a cron job without children, so SyncOne gets a valid
    // pointer and can still start a first job.
    auto& children = groups[cj.ObjectMeta.UID];
    SyncOne(cj, &children, Now());
  }
}

// Takes the cron job by value, as the status is edited in place and the caller's list must stay
// unchanged. The order matters: the active list is corrected and stored before any decision that
// depends on it.
void CronJobController::SyncOne(batch::CronJob cj, std::vector<batchv1::Job>* children, const metav1::Time& now) {
  const std::string name = NameForLog(cj);
  std::set<std::string> child_uids;
  for (const auto& j : *children) {
    child_uids.insert(j.ObjectMeta.UID);
    bool listed = InActiveList(cj, j.ObjectMeta.UID);
    bool finished = IsJobFinished(j);
    // The two remaining cases need no work: a listed job that still runs is rightly listed, and a
    // finished job that is not listed is rightly absent.
    if (!listed && !finished) {
      // An unfinished child the list lost (a status write that failed after
      // its create) still runs: it counts as active, so "Forbid" holds.
      Record(cj, kEventTypeWarning, "UnexpectedJob", "Saw a job that the controller did not create or forgot: " +
                                                         j.ObjectMeta.Name);
      if (auto ref = GetRef(j); ref.ok()) cj.Status.Active.push_back(std::move(*ref));
    } else if (listed && finished) {
      DeleteFromActiveList(&cj, j.ObjectMeta.UID);
      Record(cj, kEventTypeNormal, "SawCompletedJob", "Saw completed job: " + j.ObjectMeta.Name);
    }
  }
  // Walks a copy, because DeleteFromActiveList changes the list during the loop. An entry without
  // a matching child is dropped, otherwise a job deleted by hand would block "Forbid" for good.
  for (const auto& r : std::vector<api::ObjectReference>(cj.Status.Active)) {
    if (child_uids.count(r.UID) == 0) {
      Record(cj, kEventTypeNormal, "MissingJob", "Active job went missing: " + r.Name);
      DeleteFromActiveList(&cj, r.UID);
    }
  }

  // Stores the corrected list before anything starts. If this write fails, the sync starts nothing
  // and only trims, since it may be working from an outdated cron job.
  auto [updated, uerr] = cronjobs_->UpdateStatus(cj);
  if (uerr) {
    base::LogError("Unable to update status for {} (rv = {}): {}", name, cj.ObjectMeta.ResourceVersion, uerr.Text());
    CleanupFinishedJobs(&cj, *children);
    return;
  }
  // Continues with the object the server returned, so the next status write names the resource
  // version just stored instead of the one from the list.
  cj = std::move(updated);
  // Captures by reference, so the cleanup sees the cron job and the adopted children as they are
  // when the sync ends.
  auto finish = [&] { CleanupFinishedJobs(&cj, *children); };

  // Checked before adoption: a cron job on its way out gains no children and starts no job, but
  // its finished jobs are still trimmed.
  if (cj.ObjectMeta.DeletionTimestamp) return finish();
  if (Error e = AdoptJobs(cj, children)) { UNICORV_V(4)("Unable to adopt Jobs for CronJob {}: {}", name, e.Text()); }
  // Comes after the reconciling and adoption, which a suspended cron job still gets.
  // LastScheduleTime does not move while suspended, so the times missed meanwhile count as unmet
  // on resuming.
  if (cj.Spec.Suspend.value_or(false)) {
    UNICORV_V(4)("Not starting job for {} because it is suspended", name);
    return finish();
  }
  // A schedule that cannot be read has no due time.
  std::vector<metav1::Time> times;
  if (auto due = GetRecentUnmetScheduleTimes(cj, now); !due.ok()) {
    Record(cj, kEventTypeWarning, "FailedNeedsStart", "Cannot determine if job needs to be started: " +
                                                          due.status().message());
    base::LogError("Cannot determine if {} needs to be started: {}", name, due.status().message());
  } else {
    times = std::move(*due);
  }
  if (times.empty()) {
    UNICORV_V(4)("No unmet start times for {}", name);
    return finish();
  }
  if (times.size() > 1) { UNICORV_V(4)("Multiple unmet start times for {} so only starting last one", name); }
  // The times run from oldest to newest. With an hourly schedule, a last start at 10:00 and now at
  // 12:30, they are 11:00 and 12:00; the job for 12:00 starts, and 11:00 is skipped for good once
  // 12:00 is stored as the last time.
  metav1::Time scheduled = times.back();
  const std::string& policy = cj.Spec.ConcurrencyPolicy;
  // Leaves LastScheduleTime alone, so the time stays unmet and a later pass can still start it
  // once the running job is done, if the starting deadline allows.
  if (policy == "Forbid" && !cj.Status.Active.empty()) {
    UNICORV_V(4)("Not starting job for {} because of prior execution still running and concurrency policy is Forbid",
                 name);
    return finish();
  }
  if (policy == "Replace") {
    // Walks a copy, as DeleteJob takes the entry out of the active list.
    for (const auto& r : std::vector<api::ObjectReference>(cj.Status.Active)) {
      UNICORV_V(4)("Deleting job {} of {} that was still running at next scheduled start time", r.Name, name);
      // The active list holds references only, while DeleteJob needs the spec with its parallelism
      // and selector. A job that is already gone also ends the sync here.
      auto [job, gerr] = jobs_->GetJob(r.Namespace, r.Name);
      if (gerr) {
        Record(cj, kEventTypeWarning, "FailedGet", "Get job: " + gerr.Text());
        return finish();
      }
      if (!DeleteJob(&cj, job)) return finish();
    }
  }
  // The job's name is derived from the scheduled time, so a second attempt for the same time asks
  // for the same name and is refused instead of running the work twice.
  auto job = GetJobFromTemplate(cj, scheduled);
  if (!job.ok()) {
    base::LogError("Unable to make Job from template in {}: {}", name, job.status().message());
    return finish();
  }
  auto [created, cerr] = jobs_->CreateJob(cj.ObjectMeta.Namespace, *job);
  // LastScheduleTime has not moved yet, so the next pass finds the same time unmet and tries
  // again.
  if (cerr) {
    Record(cj, kEventTypeWarning, "FailedCreate", "Error creating job: " + cerr.Text());
    return finish();
  }
  UNICORV_V(4)("Created Job {} for {}", created.ObjectMeta.Name, name);
  Record(cj, kEventTypeNormal, "SuccessfulCreate", "Created job " + created.ObjectMeta.Name);
  auto ref = GetRef(created);
  if (!ref.ok()) {
    UNICORV_V(2)("Unable to make object reference for job for {}", name);
  } else {
    cj.Status.Active.push_back(std::move(*ref));
  }
  // Records the scheduled time, not the time of the pass: a job for 12:01:00 started at 12:01:05
  // stores 12:01:00, and the next search continues from there.
  cj.Status.LastScheduleTime = scheduled;
  // The job already runs, so a failed write is only logged. The next pass finds the job as an
  // unlisted, unfinished child and lists it again.
  if (auto [written, werr] = cronjobs_->UpdateStatus(cj); werr) {
    base::LogInfo("Unable to update status for {} (rv = {}): {}", name, cj.ObjectMeta.ResourceVersion, werr.Text());
  }
  finish();
}

// Gives children without a controller an owner reference to the cron job. One failed patch does
// not hold up the others; the errors are collected and returned as one.
Error CronJobController::AdoptJobs(const batch::CronJob& cj, std::vector<batchv1::Job>* children) {
  const auto owner = ControllerRef(cj);
  auto ref = machinery::reflect::ToJson(owner);
  if (!ref.ok()) {
    return Error(base::Status(base::Code::kInternal, "can't adopt Jobs: failed to marshal ControllerRef " +
                                                         machinery::reflect::SourceText(owner) + ": " +
                                                         ref.status().message()));
  }
  std::vector<Error> errs;
  for (auto& j : *children) {
    if (GetControllerOf(j.ObjectMeta)) continue;
    // Doubled braces print as single ones. The patch also names the job's own uid, which ties it
    // to this job rather than to a later one of the same name.
    std::string patch = fmt::format("{{\"metadata\":{{\"ownerReferences\":[{}],\"uid\":\"{}\"}}}}", *ref,
                                    j.ObjectMeta.UID);
    auto [patched, err] = jobs_->PatchJob(j.ObjectMeta.Namespace, j.ObjectMeta.Name,
                                          client::corvane::typed::kStrategicMergePatch, patch);
    if (err) {
      errs.push_back(err);
      continue;
    }
    // Replaces the child with the patched job, so that a scale-down during cleanup sends the
    // current version and not the one from before the patch.
    j = std::move(patched);
  }
  return errs.empty() ? Error{} : machinery::util::errors::NewAggregate(errs);
}

// Works in a fixed order: scale to zero, delete the pods, delete the job. The first step that
// fails ends it with false, and the job stays in the active list.
bool CronJobController::DeleteJob(batch::CronJob* cj, const batchv1::Job& in) {
  const std::string& ns = in.ObjectMeta.Namespace;
  batchv1::Job job = in;
  // Without this step the job would replace its pods while they are being deleted. A job already
  // at zero needs no write.
  if (job.Spec.Parallelism.value_or(0) != 0) {
    job.Spec.Parallelism = 0;
    auto [updated, err] = jobs_->UpdateJob(ns, job);
    if (err) {
      Record(*cj, kEventTypeWarning, "FailedUpdate", "Update job: " + err.Text());
      return false;
    }
    job = std::move(updated);
  }
  // A stored job always has a valid selector; one that does not convert
  // deletes no pods rather than all of them.
  auto selector = metav1::LabelSelectorAsSelector(job.Spec.Selector ? &*job.Spec.Selector : nullptr);
  if (!selector.ok() || selector->Empty()) {
    Record(*cj, kEventTypeWarning, "FailedList", "List job-pods: job has no usable selector");
    return false;
  }
  auto [pods, lerr] = pods_->ListPods(ns, selector->String());
  if (lerr) {
    Record(*cj, kEventTypeWarning, "FailedList", "List job-pods: " + lerr.Text());
    return false;
  }
  std::vector<Error> errs;
  for (const auto& p : pods.Items) {
    UNICORV_V(2)("CronJob controller is deleting Pod {}/{}", p.ObjectMeta.Namespace, p.ObjectMeta.Name);
    // A pod that is already gone is the wanted result. Other errors are collected, so the
    // remaining pods are still tried.
    if (Error e = pods_->DeletePod(ns, p.ObjectMeta.Name); e && !apierrors::IsNotFound(e)) errs.push_back(e);
  }
  // The job is kept while pods may be left, because its selector is what finds them on a later
  // attempt.
  if (!errs.empty()) {
    Record(*cj, kEventTypeWarning, "FailedDelete",
           "Deleted job-pods: " + machinery::util::errors::NewAggregate(errs).Text());
    return false;
  }
  if (Error e = jobs_->DeleteJob(ns, job.ObjectMeta.Name)) {
    Record(*cj, kEventTypeWarning, "FailedDelete", "Deleted job: " + e.Text());
    base::LogError("Error deleting job {} from {}: {}", job.ObjectMeta.Name, NameForLog(*cj), e.Text());
    return false;
  }
  // Changes the list in memory only; the caller's next status write stores it.
  DeleteFromActiveList(cj, job.ObjectMeta.UID);
  Record(*cj, kEventTypeNormal, "SuccessfulDelete", "Deleted job " + job.ObjectMeta.Name);
  return true;
}

void CronJobController::CleanupFinishedJobs(batch::CronJob* cj, const std::vector<batchv1::Job>& children) {
  const auto& succ_limit = cj->Spec.SuccessfulJobsHistoryLimit;
  const auto& fail_limit = cj->Spec.FailedJobsHistoryLimit;
  // With neither limit set there is nothing to trim, and the status write below is skipped too.
  if (!succ_limit && !fail_limit) return;
  std::vector<batchv1::Job> succeeded, failed;
  for (const auto& j : children) {
    // A job that still runs lands in neither list, so no limit can remove it.
    auto [done, type] = GetFinishedStatus(j);
    if (done && type == "Complete") succeeded.push_back(j);
    if (done && type == "Failed") failed.push_back(j);
  }
  if (succ_limit) RemoveOldestJobs(cj, &succeeded, *succ_limit);
  if (fail_limit) RemoveOldestJobs(cj, &failed, *fail_limit);
  // Deleting a job can shorten the active list, and this write is what stores that.
  if (auto [written, err] = cronjobs_->UpdateStatus(*cj); err) {
    base::LogInfo("Unable to update status for {} (rv = {}): {}", NameForLog(*cj), cj->ObjectMeta.ResourceVersion,
                  err.Text());
  }
}

void CronJobController::RemoveOldestJobs(batch::CronJob* cj, std::vector<batchv1::Job>* jobs, int32_t limit) {
  if (limit < 0) {
    // The API refuses negative limits; one that got stored keeps everything.
    base::LogError("Negative history limit {} of {}: no job removed", limit, NameForLog(*cj));
    return;
  }
  // Computed with a sign, so that fewer jobs than the limit give a negative number: 1 job and
  // limit 3 give -2 and nothing happens, while 3 jobs and limit 1 give 2 to remove.
  int64_t n = static_cast<int64_t>(jobs->size()) - limit;
  if (n <= 0) return;
  UNICORV_V(4)("Cleaning up {}/{} jobs from {}", n, jobs->size(), NameForLog(*cj));
  // Puts the earliest start first, so the first n jobs are the ones to go. Jobs without a start
  // time sort last and are kept longest.
  std::sort(jobs->begin(), jobs->end(), JobStartTimeLess);
  for (int64_t i = 0; i < n; ++i) {
    UNICORV_V(4)("Removing job {} from {}", (*jobs)[i].ObjectMeta.Name, NameForLog(*cj));
    DeleteJob(cj, (*jobs)[i]);  // a failure is tried again on a later pass
  }
}

std::shared_ptr<CronJobController> NewCronJobController(std::shared_ptr<client::corvane::Clientset> client,
                                                        Options options) {
  return CronJobController::New(std::move(client), std::move(options));
}

}  // namespace unicorv::pkg::controller::cronjob
