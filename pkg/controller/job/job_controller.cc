/*
 * Drives each job towards its wanted number of running and succeeded pods and records the outcome
 * in its status. Informer events on jobs and pods are reduced to "namespace/name" keys on a
 * rate-limited queue, and worker loops pass each key to Sync, which claims the job's pods, decides
 * whether it has failed, needs more or fewer pods or is complete, and writes the status if it
 * changed. Expectations link the two sides: ManageJob announces its creations and deletions before
 * sending them, and the pod handlers count them off, so that a cache lagging behind does not cause
 * the same work twice. The start of each back-off is kept in failures_ under mu_ until the job is
 * gone.
 */
#include "pkg/controller/job/job_controller.h"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "base/log.h"
#include "base/stop.h"
#include "base/strings/quote.h"
#include "client/listers/lister.h"
#include "client/util/workqueue/parallelizer.h"
#include "client/util/workqueue/rate_limiter.h"
#include "machinery/api/errors/errors.h"
#include "machinery/apis/meta/v1/helpers.h"
#include "machinery/util/runtime/runtime.h"
#include "pkg/controller/rate_limiter_metric.h"
#include "pkg/controller/worker_runner.h"
#include "pkg/controller/event_items.h"

namespace unicorv::pkg::controller::job {

namespace {

namespace workqueue = ::unicorv::client::util::workqueue;
namespace apierrors = ::unicorv::machinery::api::errors;

// Sets the type fields on owner references and on the job copies given to pod control and the
// recorder; its kind is also what ResolveControllerRef accepts.
const GroupVersionKind kKind{"batch", "v1", "Job"};

// The form must match what SplitMetaNamespaceKey takes apart in Sync. Queue, expectations and
// failures_ share this key, so a different spelling would split one job's state in two.
std::string KeyOf(const metav1::ObjectMeta& m) { return m.Namespace + "/" + m.Name; }

// The default JobClient, used when the options bring none. It asks the server directly, which is
// what the fresh read in PodsForJob needs; ordinary reads go through the lister.
class RealJobClient final : public JobClient {
 public:
  explicit RealJobClient(std::shared_ptr<client::corvane::Clientset> cs) : cs_(std::move(cs)) {}
  std::pair<batch::Job, Error> Get(const std::string& ns, const std::string& name) override {
    return cs_->BatchV1()->Jobs(ns).Get(name, {});
  }
  std::pair<batch::Job, Error> UpdateStatus(const batch::Job& job) override {
    return cs_->BatchV1()->Jobs(job.ObjectMeta.Namespace).UpdateStatus(job);
  }

 private:
  std::shared_ptr<client::corvane::Clientset> cs_;
};

// Seconds and nanoseconds are added as nanoseconds before the cast, so the fraction of a second
// survives as far as the clock's own tick allows.
base::clock::Time ToClock(const metav1::Time& t) {
  return base::clock::Time(std::chrono::duration_cast<base::clock::Time::duration>(
      std::chrono::seconds(t.UnixSeconds()) + std::chrono::nanoseconds(t.Nanos())));
}

// The job's active deadline as the clock's duration. A job may name up to
// 2^63 - 1 seconds, past what the clock's nanoseconds hold: such a deadline
// is held (some 146 years), so the start time can still be added to it.
base::clock::Duration ActiveDeadline(const batch::Job& job) {
  // Dereferences the field unchecked; both callers test that ActiveDeadlineSeconds is set first.
  return base::clock::HeldSeconds(*job.Spec.ActiveDeadlineSeconds);
}

}  // namespace

// Returns a count, not the pods. The phase must match exactly.
int32_t FilterPods(const std::vector<PodRef>& pods, const std::string& phase) {
  return static_cast<int32_t>(
      std::count_if(pods.begin(), pods.end(), [&](const PodRef& p) { return p->Status.Phase == phase; }));
}

// Pending and running pods land in neither count. Sync passes all claimed pods here, not just the
// active ones, or finished pods would be missed.
PodCounts GetStatus(const std::vector<PodRef>& pods) {
  return {.succeeded = FilterPods(pods, "Succeeded"), .failed = FilterPods(pods, "Failed")};
}

// The deadline itself already counts as past: a start at second 100 with a deadline of 30 gives
// true from second 130 on. A job without a deadline or without a start time is not past it.
bool PastActiveDeadline(const batch::Job& job, base::clock::Time now) {
  if (!job.Spec.ActiveDeadlineSeconds || !job.Status.StartTime) return false;
  return now - ToClock(*job.Status.StartTime) >= ActiveDeadline(job);
}

bool IsJobFinished(const batch::Job& job) {
  return std::any_of(job.Status.Conditions.begin(), job.Status.Conditions.end(), [](const batch::JobCondition& c) {
    // The status matters as well as the type: a Complete condition whose status is "False" does
    // not finish the job.
    return (c.Type == kJobComplete || c.Type == kJobFailed) && c.Status == "True";
  });
}

std::shared_ptr<JobController> JobController::New(std::shared_ptr<cache::SharedIndexInformer> pod_informer,
                                                  client::listers::core::v1::PodLister pod_lister,
                                                  std::shared_ptr<cache::SharedIndexInformer> job_informer,
                                                  client::listers::batch::v1::JobLister job_lister,
                                                  std::shared_ptr<client::corvane::Clientset> client,
                                                  Options options) {
  auto c = std::make_shared<JobController>(std::move(client), std::move(pod_lister), std::move(job_lister),
                                           std::move(options));
  // The handlers hold only a weak pointer, so registering them with the informers does not keep
  // the controller alive. Once it is destroyed, later events do nothing.
  std::weak_ptr<JobController> weak = c;
  auto with = [weak](auto f) {
    return [weak, f](auto&&... args) {
      // Locking gives a shared pointer for the length of the call, so the controller cannot be
      // destroyed while a handler runs in it.
      if (auto self = weak.lock()) ((*self).*f)(args...);
    };
  };
  auto jobs = std::make_shared<cache::ResourceEventHandlerFuncs>();
  jobs->AddFunc = with(&JobController::Enqueue);
  jobs->UpdateFunc = with(&JobController::UpdateJob);
  // A deleted job is queued like an added one; Sync then misses it in the lister and drops the
  // state kept under its key.
  jobs->DeleteFunc = with(&JobController::Enqueue);
  job_informer->AddEventHandler(jobs);
  c->jobs_synced_ = [job_informer] { return job_informer->HasSynced(); };
  auto pods = std::make_shared<cache::ResourceEventHandlerFuncs>();
  pods->AddFunc = with(&JobController::AddPod);
  pods->UpdateFunc = with(&JobController::UpdatePod);
  pods->DeleteFunc = with(&JobController::DeletePod);
  pod_informer->AddEventHandler(pods);
  c->pods_synced_ = [pod_informer] { return pod_informer->HasSynced(); };
  return c;
}

JobController::JobController(std::shared_ptr<client::corvane::Clientset> client,
                             client::listers::core::v1::PodLister pod_lister,
                             client::listers::batch::v1::JobLister job_lister, Options options)
    : client_(std::move(client)),
      clock_(options.clock ? options.clock : &base::clock::RealClock::Get()),
      backoff_(options.backoff),
      max_backoff_(options.max_backoff),
      expectations_(clock_),
      pod_lister_(std::move(pod_lister)),
      job_lister_(std::move(job_lister)),
      queue_(std::make_shared<workqueue::RateLimitingQueue>(workqueue::DefaultControllerRateLimiter(), "job",
                                                            clock_)) {
  RegisterRateLimiterMetric("job_controller", client_.get());
  // Needed as soon as one of the two is missing: recorder_ falls back to this recorder, and the
  // default pod control is built on it. When both are supplied, events_ stays empty.
  if (!options.pod_control || !options.recorder) events_ = ::unicorv::client::corvane::events::NewEventRecording(client_, "job-controller");
  recorder_ = options.recorder ? std::move(options.recorder) : events_.recorder;
  pod_control_ = options.pod_control ? std::move(options.pod_control)
                                     : std::make_shared<RealPodControl>(client_, events_.recorder);
  jobs_ = options.jobs ? std::move(options.jobs) : std::make_shared<RealJobClient>(client_);
}

JobController::~JobController() {
  queue_->ShutDown();
  // The broadcaster is there only if the constructor set up event recording itself.
  if (events_.broadcaster) events_.broadcaster->Shutdown();
}

// Status is always "True", since a condition is added only once it holds, and IsJobFinished looks
// for exactly that value.
batch::JobCondition JobController::NewCondition(const std::string& type, const std::string& reason,
                                               const std::string& message) const {
  batch::JobCondition c;
  c.Type = type;
  c.Status = "True";
  c.LastProbeTime = Now();
  c.LastTransitionTime = Now();
  c.Reason = reason;
  c.Message = message;
  return c;
}

// Splits the clock's nanoseconds since the epoch: 1500000000000000005 becomes 1500000000 seconds
// and 5 nanoseconds. It reads clock_, so a clock given in the options also governs the times
// written to the status.
metav1::Time JobController::Now() const {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->Now().time_since_epoch()).count();
  return metav1::Time::Unix(ns / 1000000000, ns % 1000000000);
}

// Takes added and deleted jobs alike. Only the key is queued, so Sync works from the cache's state
// at that time and not from this object.
void JobController::Enqueue(const cache::Item& obj) {
  controller::EnqueueKey(*queue_, obj, controller::KeyLineForm::kFields);
}

void JobController::UpdateJob(const cache::Item&, const cache::Item& new_obj) {
  auto job = ObjectOf<batch::Job>(new_obj);
  // Sync would leave a finished job's status and pod count alone. The update that follows from
  // writing the Complete condition, for example, ends here.
  if (job && IsJobFinished(*job)) return;
  Enqueue(new_obj);
}

std::shared_ptr<const batch::Job> JobController::ResolveControllerRef(const std::string& ns,
                                                                    const metav1::OwnerReference& ref) {
  if (ref.Kind != kKind.Kind) return nullptr;
  auto [job, err] = job_lister_.Jobs(ns).Get(ref.Name);
  // The uid tells a job from an earlier one of the same name. A pod left by the old job must not
  // count towards the new one.
  if (err || !job || job->ObjectMeta.UID != ref.UID) return nullptr;
  return job;
}

std::vector<std::shared_ptr<const batch::Job>> JobController::JobsForPod(const v1::Pod& pod) {
  auto [jobs, err] = job_lister_.GetPodJobs(pod);
  if (err) return {};
  // Overlapping selectors are reported but not resolved here: every matching job is returned and
  // gets queued.
  if (jobs.size() > 1) {
    HandleError(fmt::format("user error! more than one job is selecting pods with labels: {}",
                            machinery::labels::MapText(pod.ObjectMeta.Labels)));
  }
  return jobs;
}

void JobController::AddPod(const cache::Item& obj) {
  auto pod = ObjectOf<v1::Pod>(obj);
  if (!pod) return;
  // A pod can first be seen when it is already being deleted, for example after a restart of the
  // controller. It is then counted as a deletion and not as a creation.
  if (pod->ObjectMeta.DeletionTimestamp) {
    DeletePod(obj);
    return;
  }
  if (const auto* ref = GetControllerOf(pod->ObjectMeta)) {
    auto job = ResolveControllerRef(pod->ObjectMeta.Namespace, *ref);
    if (!job) return;
    auto key = KeyOf(job->ObjectMeta);
    // Observed before the key is queued. The other way round, a worker could take the key while
    // the creation still seems outstanding and leave the pods unmanaged.
    expectations_.CreationObserved(key);
    queue_->Add(key);
    return;
  }
  // A pod without a controller lowers no expectation, since ManageJob creates its pods with an
  // owner reference. Every job that selects it is queued and may adopt it in PodsForJob.
  for (const auto& j : JobsForPod(*pod)) queue_->Add(KeyOf(j->ObjectMeta));
}

void JobController::UpdatePod(const cache::Item& old_obj, const cache::Item& new_obj) {
  auto cur = ObjectOf<v1::Pod>(new_obj);
  auto old = ObjectOf<v1::Pod>(old_obj);
  if (!cur || !old) return;
  // An equal resource version means that nothing changed, as with a periodic resync.
  if (cur->ObjectMeta.ResourceVersion == old->ObjectMeta.ResourceVersion) return;
  // Deletion with a grace period shows first as an update that sets the timestamp. The pod counts
  // as deleted from then on, without waiting for its final removal.
  if (cur->ObjectMeta.DeletionTimestamp) {
    DeletePod(new_obj);
    return;
  }
  bool labels_changed = cur->ObjectMeta.Labels != old->ObjectMeta.Labels;
  const auto* cur_ref = GetControllerOf(cur->ObjectMeta);
  const auto* old_ref = GetControllerOf(old->ObjectMeta);
  // The right-hand side is reached only if both references are null or both are set, so *old_ref
  // is valid whenever cur_ref is.
  bool ref_changed = (cur_ref == nullptr) != (old_ref == nullptr) || (cur_ref && *cur_ref != *old_ref);
  // The former owner has lost a pod and must count again; the new owner, if there is one, is
  // queued below.
  if (ref_changed && old_ref) {
    if (auto j = ResolveControllerRef(old->ObjectMeta.Namespace, *old_ref)) queue_->Add(KeyOf(j->ObjectMeta));
  }
  if (cur_ref) {
    if (auto j = ResolveControllerRef(cur->ObjectMeta.Namespace, *cur_ref)) queue_->Add(KeyOf(j->ObjectMeta));
    return;
  }
  // An orphan wakes jobs only when its labels or its owner changed, since only then can a job
  // newly match it. A mere change of phase wakes none.
  if (labels_changed || ref_changed) {
    for (const auto& j : JobsForPod(*cur)) queue_->Add(KeyOf(j->ObjectMeta));
  }
}

// Besides real deletions this takes live pods marked for deletion, passed on by AddPod and
// UpdatePod. The object may also be a tombstone, the cache's last known state of a pod whose
// delete event was missed.
void JobController::DeletePod(const cache::Item& obj) {
  auto pod = ObjectOrTombstone<v1::Pod>(obj, "couldn't get object from tombstone {:+}",
                                        "tombstone contained object that is not a pod {:+}");
  if (!pod) return;
  const auto* ref = GetControllerOf(pod->ObjectMeta);
  if (!ref) return;
  auto job = ResolveControllerRef(pod->ObjectMeta.Namespace, *ref);
  if (!job) return;
  auto key = KeyOf(job->ObjectMeta);
  // As with creations, the expectation is lowered before the key is queued, so the sync that
  // follows can already act on it.
  expectations_.DeletionObserved(key);
  queue_->Add(key);
}

// Both caches' sync checks are handed over, because pods missing from a half-filled cache would
// look as if they had to be created. The loop holds a plain `this`, so the controller must outlive
// the workers.
std::shared_ptr<StartedWorkers> JobController::Start(int workers, std::stop_token stop) {
  return StartWorkers({.starting = "Starting job controller",
                       .shutting = "Shutting down job controller",
                       .cache = "job",
                       .workers = workers,
                       .synced = {pods_synced_, jobs_synced_},
                       .loops = {{queue_, [this] { return ProcessNextWorkItem(); }}}},
                      stop);
}

void JobController::Run(int workers, std::stop_token stop) { Start(workers, stop)->Wait(); }

bool JobController::ProcessNextWorkItem() {
  // Retried without limit; the rate limiter caps the pause.
  return controller::ProcessNextWorkItem(
      *queue_, [this](const std::string& key) { return Sync(key); },
      [](const std::string&, const Error& err) { return SyncFailure(fmt::format("Error syncing job: {}", err.Text())); });
}

std::pair<std::vector<PodRef>, Error> JobController::PodsForJob(const batch::Job& job) {
  auto selector = metav1::LabelSelectorAsSelector(job.Spec.Selector ? &*job.Spec.Selector : nullptr);
  if (!selector.ok()) {
    return {{}, Error(base::Status(base::Code::kInvalidArgument,
                                   fmt::format("couldn't convert Job selector: {}", selector.status().message())))};
  }
  // Lists every pod of the namespace and not just those selected: a pod the job owns but whose
  // labels no longer match must be seen by the manager to be released.
  auto [pods, err] = pod_lister_.Pods(job.ObjectMeta.Namespace).List(machinery::labels::Selector::Everything());
  if (err) return {{}, err};
  const std::string ns = job.ObjectMeta.Namespace, name = job.ObjectMeta.Name, uid = job.ObjectMeta.UID;
  // Reads the job from the server and not the cache, so that the deletion check made before
  // adopting sees its current state. A job recreated under the same name has another uid and gives
  // an error, which keeps the old job from adopting pods. The captured strings are copies and do
  // not depend on `job`.
  auto fetch = [this, ns, name, uid]() -> base::Result<metav1::ObjectMeta> {
    auto [fresh, err] = jobs_->Get(ns, name);
    if (err) return err.ToStatus();
    if (fresh.ObjectMeta.UID != uid) {
      return base::Status(base::Code::kFailedPrecondition, fmt::format("original Job {}/{} is gone: got uid {}, wanted {}",
                                                                       ns, name, fresh.ObjectMeta.UID, uid));
    }
    return fresh.ObjectMeta;
  };
  PodControllerRefManager manager(pod_control_.get(), {job.ObjectMeta, kKind}, *selector,
                                  RecheckDeletionTimestamp(fetch));
  return manager.ClaimPods(pods);
}

void JobController::Record(const batch::Job& job, const std::string& type, const std::string& reason,
                           const std::string& msg) {
  if (!recorder_) return;
  // The event has to name the kind of its object, so the type fields are filled in on a copy and
  // the caller's job stays as it is.
  batch::Job copy = job;
  copy.TypeMeta.APIVersion = APIVersionOf(kKind);
  copy.TypeMeta.Kind = kKind.Kind;
  recorder_->Event(machinery::runtime::Object::From(copy), type, reason, msg);
}

// Gives the rest of the wait before failed pods are replaced, or zero if it is over. The wait
// counts from when this controller first saw the present number of failures, which it keeps in
// memory only.
base::clock::Duration JobController::BackoffLeft(const std::string& key, int32_t failed) {
  if (failed <= 0) return base::clock::Duration::zero();
  auto now = clock_->Now();
  base::clock::Time since;
  {
    base::MutexLock l(mu_);
    auto& f = failures_[key];
    // The start moves only when the count changes. Further syncs with the same count therefore use
    // up the wait and do not prolong it.
    if (failed != f.count) f = {failed, now};
    since = f.since;
  }
  base::clock::Duration delay = backoff_;
  // Doubles once for each failure after the first: a base of 10 s and three failures give 40 s if
  // the maximum allows it. Stopping at the maximum also keeps a high failure count from
  // overflowing the duration.
  for (int32_t i = 1; i < failed && delay < max_backoff_; ++i) delay *= 2;
  delay = std::min(delay, max_backoff_);
  // With a delay of 40 s that began 15 s ago, 25 s are left; a negative rest is returned as zero.
  auto left = since + delay - now;
  return left > base::clock::Duration::zero() ? left : base::clock::Duration::zero();
}

// Deletes all the given pods and returns the first error, having reported each one. Unlike
// ManageJob it registers no expectations, and Sync takes this path without asking whether earlier
// ones are met.
Error JobController::DeleteAll(const std::vector<PodRef>& pods, const batch::Job& job) {
  batch::Job parent_copy = job;
  parent_copy.TypeMeta.APIVersion = APIVersionOf(kKind);
  parent_copy.TypeMeta.Kind = kKind.Kind;
  auto parent_obj = machinery::runtime::Object::From(parent_copy);
  // Points into the two locals above, which have to live until the last deletion has ended.
  Parent parent{&parent_obj, &parent_copy.ObjectMeta};
  base::Mutex mu;
  Error first;
  int n = static_cast<int>(pods.size());
  // A thread a deletion, at most a burst at once: a job may have many
  // thousands of active pods.
  workqueue::Parallelize(std::min<int>(n, kBurstPods), n, [&](int i) {
    Error e = pod_control_->DeletePod(job.ObjectMeta.Namespace, pods[i]->ObjectMeta.Name, parent);
    if (!e) return;
    machinery::util::runtime::HandleError(e.ToStatus());
    UNICORV_V(2)("Failed to delete {}, job {}/{} deadline exceeded", pods[i]->ObjectMeta.Name,
                 base::strings::Quote(job.ObjectMeta.Namespace), base::strings::Quote(job.ObjectMeta.Name));
    // Deletions run on several threads, so `first` is written under the lock. Later errors are
    // reported above but not returned.
    base::MutexLock l(mu);
    if (!first) first = e;
  });
  base::MutexLock l(mu);
  return first;
}

// Creates or deletes pods to approach the wanted number, at most kBurstPods in one call. Returns
// the active count to be expected once the requests take effect, and the first error. Equal counts
// need no request. The parallel tasks share `active` and `first`, both guarded by mu.
std::pair<int32_t, Error> JobController::ManageJob(const std::vector<PodRef>& active_pods, int32_t succeeded,
                                                   const batch::Job& job, const std::string& key) {
  base::Mutex mu;
  int32_t active = static_cast<int32_t>(active_pods.size());
  // A job without parallelism runs one pod at a time, the API's default.
  int32_t parallelism = std::max<int32_t>(0, job.Spec.Parallelism.value_or(1));
  batch::Job parent_copy = job;
  parent_copy.TypeMeta.APIVersion = APIVersionOf(kKind);
  parent_copy.TypeMeta.Kind = kKind.Kind;
  auto parent_obj = machinery::runtime::Object::From(parent_copy);
  Parent parent{&parent_obj, &parent_copy.ObjectMeta};
  const std::string& ns = job.ObjectMeta.Namespace;
  Error first;
  // Takes mu itself, so the tasks below end their own locked block before they call it.
  auto keep = [&](const Error& e) {
    machinery::util::runtime::HandleError(e.ToStatus());
    base::MutexLock l(mu);
    if (!first) first = e;
  };

  if (active > parallelism) {
    int32_t diff = std::min(active - parallelism, kBurstPods);
    // Registered before the first request, because a pod event can arrive before the request
    // returns and must find an expectation to lower. If registering fails, nothing is sent and the
    // count is returned unchanged.
    if (auto s = expectations_.ExpectDeletions(key, diff); !s.ok()) return {active, Error(s)};
    UNICORV_V(4)("Too many pods running job {}, need {}, deleting {}", base::strings::Quote(key), parallelism, diff);
    std::vector<PodRef> victims = active_pods;
    // The first `diff` pods after sorting are the ones deleted, so the sort order decides which
    // pods go. It works on a copy because the caller's list is const.
    SortActivePods(&victims);
    // Lowered as if all deletions succeed, and each failure adds one back: 5 active with
    // parallelism 2 goes to 2, and one failed deletion makes it 3.
    active -= diff;
    workqueue::Parallelize(diff, diff, [&](int i) {
      Error e = pod_control_->DeletePod(ns, victims[i]->ObjectMeta.Name, parent);
      if (!e) return;
      UNICORV_V(2)("Failed to delete {}, decrementing expectations for job {}/{}", victims[i]->ObjectMeta.Name,
                   base::strings::Quote(ns), base::strings::Quote(job.ObjectMeta.Name));
      // A refused deletion brings no pod event, so it is counted off here. Otherwise the
      // expectation would stay open and hold back later syncs.
      expectations_.DeletionObserved(key);
      {
        base::MutexLock l(mu);
        ++active;
      }
      keep(e);
    });
  } else if (active < parallelism) {
    int32_t want;
    if (!job.Spec.Completions) {
      // Without a completion count, the first success means that no more pods are started: want
      // equals active and the difference is 0. Until then the job is filled up to its parallelism.
      want = succeeded > 0 ? active : parallelism;
    } else {
      // Never starts more than is still missing: 5 completions with 4 succeeded and parallelism 3
      // give a want of 1.
      want = std::min(*job.Spec.Completions - succeeded, parallelism);
    }
    int32_t diff = want - active;
    // Possible when active is below the parallelism but above what is missing, such as 2 active
    // where 1 is wanted. The surplus is reported and left to run; only the branch above deletes
    // pods.
    if (diff < 0) {
      HandleError(fmt::format("More active than wanted: job {}, want {}, have {}", base::strings::Quote(key), want,
                              active));
      diff = 0;
    }
    diff = std::min(diff, kBurstPods);
    // Set before the creations for the same reason as the deletions above; AddPod lowers it as the
    // pods appear.
    if (auto s = expectations_.ExpectCreations(key, diff); !s.ok()) return {active, Error(s)};
    UNICORV_V(4)("Too few pods running job {}, need {}, creating {}", base::strings::Quote(key), want, diff);
    if (diff > 0) {
      // Marks the job as the controller of the new pod. AddPod and DeletePod find the job through
      // this reference, with the uid guarding against a namesake.
      metav1::OwnerReference ref{APIVersionOf(kKind), kKind.Kind, job.ObjectMeta.Name, job.ObjectMeta.UID, true, true};
      active += diff;
      workqueue::Parallelize(diff, diff, [&](int) {
        Error e = pod_control_->CreatePodsWithControllerRef(ns, job.Spec.Template, parent, &ref);
        if (!e) return;
        UNICORV_V(2)("Failed creation, decrementing expectations for job {}/{}", base::strings::Quote(ns),
                     base::strings::Quote(job.ObjectMeta.Name));
        // No pod was created, so no add event will lower this expectation; it is done here, and
        // the count raised above is taken back by one.
        expectations_.CreationObserved(key);
        {
          base::MutexLock l(mu);
          --active;
        }
        keep(e);
      });
    }
  }
  base::MutexLock l(mu);
  return {active, first};
}

// Brings one job up to date. An error makes the worker retry the key, so each step starts again
// from the cached job and the claimed pods and relies on no earlier attempt.
Error JobController::Sync(const std::string& key) {
  FinishedSyncingLog finished("job", key, clock_);
  auto nn = cache::SplitMetaNamespaceKey(key);
  if (!nn.ok()) return Error(nn.status());
  if (nn->ns.empty() || nn->name.empty()) {
    return Error(base::Status(base::Code::kInvalidArgument,
                              fmt::format("invalid job key {}: either namespace or name is missing",
                                          base::strings::Quote(key))));
  }
  auto [cached, get_err] = job_lister_.Jobs(nn->ns).Get(nn->name);
  if (apierrors::IsNotFound(get_err)) {
    UNICORV_V(4)("Job has been deleted: {}", key);
    // Drops what is kept under the key, so a later job of the same name starts without old
    // expectations or a running back-off.
    expectations_.DeleteExpectations(key);
    base::MutexLock l(mu_);
    failures_.erase(key);
    return {};
  }
  if (get_err) return get_err;
  batch::Job job = *cached;  // the cached job is never changed

  // Read before the pods are listed. Read afterwards, a pod event arriving in between could
  // satisfy the expectations while the list still lacks that pod, and ManageJob would create a
  // second one.
  bool needs_sync = expectations_.SatisfiedExpectations(key);
  auto [pods, claim_err] = PodsForJob(job);
  if (claim_err) return claim_err;
  auto active_pods = FilterActivePods(pods);
  int32_t active = static_cast<int32_t>(active_pods.size());
  const PodCounts counts = GetStatus(pods);
  int32_t succeeded = counts.succeeded, failed = counts.failed;
  // Conditions are only appended below, so comparing the size at the end is enough to notice a new
  // one.
  const size_t conditions = job.Status.Conditions.size();
  // Set on the local copy before the deadline is worked out, so the start time dereferenced below
  // is present and a new job's deadline counts from now.
  if (!job.Status.StartTime) job.Status.StartTime = Now();
  // Comes after the claim, so even a finished job still adopts or releases pods, but its status
  // and its pod count are left alone.
  if (IsJobFinished(job)) return {};

  auto now = clock_->Now();
  // The maximum stands for "no deadline" and is tested as such further down.
  base::clock::Duration deadline_left = base::clock::Duration::max();
  if (job.Spec.ActiveDeadlineSeconds) {
    deadline_left = ToClock(*job.Status.StartTime) + ActiveDeadline(job) - now;
  }
  int32_t backoff_limit = job.Spec.BackoffLimit.value_or(6);
  std::string fail_reason, fail_message;
  // The limit is the number of failures still tolerated: with the default of 6 the seventh fails
  // the job, and with 0 or less the first does. This test comes before the deadline, so it gives
  // the reason if both apply.
  if (failed > std::max<int32_t>(0, backoff_limit)) {
    fail_reason = "BackoffLimitExceeded";
    fail_message = "Job has reached the specified backoff limit";
  } else if (PastActiveDeadline(job, now)) {
    fail_reason = "DeadlineExceeded";
    fail_message = "Job was active longer than specified deadline";
  }

  Error result;
  if (!fail_reason.empty()) {
    result = DeleteAll(active_pods, job);
    job.Status.Conditions.push_back(NewCondition(kJobFailed, fail_reason, fail_message));
    Record(job, "Normal", fail_reason, fail_message);
    // The pods just told to stop are counted as failed at once: 7 failed and 2 active are written
    // as 9 and 0. No later sync corrects this, since a finished job returns early.
    failed += active;
    active = 0;
  } else {
    // With expectations open, the cache does not yet show the last creations or deletions, and
    // acting on its count would repeat them. Then only the status is brought up to date. A job
    // being deleted gets no pod changes either.
    if (needs_sync && !job.ObjectMeta.DeletionTimestamp) {
      // Replacements of failed pods wait out the back-off; the key comes back
      // when it ends.
      auto wait = BackoffLeft(key, failed);
      // The wait applies only when pods would be added. With the parallelism reached or exceeded,
      // ManageJob runs at once, since removing a surplus has nothing to do with failures.
      if (wait > base::clock::Duration::zero() && active < job.Spec.Parallelism.value_or(1)) {
        queue_->AddAfter(key, wait);
      } else {
        std::tie(active, result) = ManageJob(active_pods, succeeded, job, key);
      }
    }
    bool complete = false;
    if (!job.Spec.Completions) {
      // Uses the count after ManageJob: without a completion count the job is done when at least
      // one pod has succeeded and none is active.
      complete = succeeded > 0 && active == 0;
    } else if (succeeded >= *job.Spec.Completions) {
      complete = true;
      // Pods still active do not hold back completion; they only lead to a warning event, as do
      // more successes than asked for.
      if (active > 0) {
        Record(job, "Warning", "TooManyActivePods", "Too many active pods running after completion count reached");
      }
      if (succeeded > *job.Spec.Completions) {
        Record(job, "Warning", "TooManySucceededPods",
               "Too many succeeded pods running after completion count reached");
      }
    }
    if (complete) {
      job.Status.Conditions.push_back(NewCondition(kJobComplete, "", ""));
      // Positive here, because PastActiveDeadline was false for the same `now`. A start at second
      // 100, a deadline of 30 and a `now` of 110 bring the key back after 20 seconds.
      job.Status.CompletionTime = Now();
    } else if (deadline_left != base::clock::Duration::max()) {
      // The deadline is checked again when it passes, not only on the next event.
      queue_->AddAfter(key, deadline_left);
    }
  }

  // An unchanged status is not written. A write comes back as a job update that queues the key
  // again, so writing every time would keep an unfinished job syncing without end.
  if (job.Status.Active == active && job.Status.Succeeded == succeeded && job.Status.Failed == failed &&
      job.Status.Conditions.size() == conditions) {
    return result;
  }
  job.Status.Active = active;
  job.Status.Succeeded = succeeded;
  job.Status.Failed = failed;
  // The status is written even if a pod request failed, so that progress is recorded. An error of
  // this write is returned in place of the earlier one, and either makes the queue retry the key.
  if (Error err = UpdateJobStatus(job)) return err;
  return result;
}

// The server's copy is dropped and a conflict is not retried here; the error goes back through
// Sync to the queue.
Error JobController::UpdateJobStatus(const batch::Job& job) { return jobs_->UpdateStatus(job).second; }

// Takes informers and listers from the same factory, so the handlers and the reads in Sync share
// one cache for each type. The factory is not started here; that is left to the caller.
std::shared_ptr<JobController> NewJobController(client::informers::SharedInformerFactory& factory,
                                                std::shared_ptr<client::corvane::Clientset> client, Options options) {
  auto pods = factory.Core().V1().Pods();
  auto jobs = factory.Batch().V1().Jobs();
  return JobController::New(pods.Informer(), pods.Lister(), jobs.Informer(), jobs.Lister(), std::move(client),
                            std::move(options));
}

}  // namespace unicorv::pkg::controller::job
