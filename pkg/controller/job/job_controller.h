// The job controller: runs each job's pods to completion. It keeps up to
// `parallelism` pods of the template running until `completions` pods have
// succeeded (without `completions`: until one has succeeded and none runs),
// replaces failed pods after a back-off that doubles with every failure, and
// ends a job as "Failed" past its back-off limit or its active deadline.
//
//   auto c = NewJobController(factory, client);
//   c->Run(5, stop);  // blocks until stop
//
// Thread safety: informer threads call the handlers while workers sync; one
// key is synced by one worker at a time.
#pragma once

#include <map>
#include <memory>
#include <stop_token>
#include <string>

#include "base/clock/clock.h"
#include "base/mutex.h"
#include "client/corvane/events/event_sink.h"
#include "client/informers/factory.h"
#include "client/listers/batch/v1/listers.h"
#include "client/listers/core/v1/listers.h"
#include "client/util/workqueue/rate_limiting_queue.h"
#include "pkg/apis/batch/v1/types.h"
#include "pkg/controller/controller_ref_manager.h"
#include "pkg/controller/controller_utils.h"
#include "pkg/controller/expectations.h"
#include "pkg/controller/worker_runner.h"

namespace unicorv::pkg::controller::job {

namespace cache = ::unicorv::client::tools::cache;
namespace batch = ::unicorv::pkg::apis::batch::v1;
using PodRef = std::shared_ptr<const v1::Pod>;

inline constexpr char kJobComplete[] = "Complete";
inline constexpr char kJobFailed[] = "Failed";
// The most pod creations, or deletions, one sync starts (each runs on a
// thread of its own); the rest follow in later syncs once the expectations
// are met. A job's parallelism takes up to 2^31 - 1.
inline constexpr int32_t kBurstPods = 500;

// A job is finished once it holds a "Complete" or "Failed" condition that is
// "True".
bool IsJobFinished(const batch::Job& job);

// The pods in each finished phase, whether or not they are being deleted.
struct PodCounts {
  int32_t succeeded = 0;
  int32_t failed = 0;
};
PodCounts GetStatus(const std::vector<PodRef>& pods);
// The pods in `phase`, whether being deleted or not.
int32_t FilterPods(const std::vector<PodRef>& pods, const std::string& phase);

// True when the job has an active deadline and a start time and at least
// that many seconds have passed since the start.
bool PastActiveDeadline(const batch::Job& job, base::clock::Time now);

// The API calls of a sync beside pod control.
class JobClient {
 public:
  virtual ~JobClient() = default;
  virtual std::pair<batch::Job, Error> Get(const std::string& ns, const std::string& name) = 0;
  virtual std::pair<batch::Job, Error> UpdateStatus(const batch::Job& job) = 0;
};

struct Options {
  base::clock::Clock* clock = nullptr;  // null: the real one
  // Null: pod control, job client and recorder over the clientset.
  std::shared_ptr<PodControlInterface> pod_control;
  std::shared_ptr<JobClient> jobs;
  std::shared_ptr<client::tools::record::EventRecorder> recorder;
  // The pause before the first replacement of a failed pod; it doubles with
  // each further failure up to the cap.
  base::clock::Duration backoff = std::chrono::seconds(10);
  base::clock::Duration max_backoff = std::chrono::minutes(6);
};

class JobController : public std::enable_shared_from_this<JobController> {
 public:
  static std::shared_ptr<JobController> New(std::shared_ptr<cache::SharedIndexInformer> pod_informer,
                                            client::listers::core::v1::PodLister pod_lister,
                                            std::shared_ptr<cache::SharedIndexInformer> job_informer,
                                            client::listers::batch::v1::JobLister job_lister,
                                            std::shared_ptr<client::corvane::Clientset> client, Options options = {});
  JobController(std::shared_ptr<client::corvane::Clientset> client, client::listers::core::v1::PodLister pod_lister,
                client::listers::batch::v1::JobLister job_lister, Options options);
  ~JobController();

  void Run(int workers, std::stop_token stop);
  // As Run, but returns at once: the run ends at stop, and Wait on the
  // result returns once it has.
  std::shared_ptr<::unicorv::pkg::controller::StartedWorkers> Start(int workers, std::stop_token stop);
  Error Sync(const std::string& key);

  // Informer handlers (public for tests that fill the caches by hand).
  void Enqueue(const cache::Item& obj);
  void UpdateJob(const cache::Item& old_obj, const cache::Item& new_obj);
  void AddPod(const cache::Item& obj);
  void UpdatePod(const cache::Item& old_obj, const cache::Item& new_obj);
  void DeletePod(const cache::Item& obj);

  const std::shared_ptr<client::util::workqueue::RateLimitingInterface>& queue() const { return queue_; }
  ControllerExpectations& expectations() { return expectations_; }

 private:
  struct Failures {
    int32_t count = 0;         // failed pods seen
    base::clock::Time since;   // when that count was first seen
  };
  bool ProcessNextWorkItem();
  std::shared_ptr<const batch::Job> ResolveControllerRef(const std::string& ns, const metav1::OwnerReference& ref);
  std::vector<std::shared_ptr<const batch::Job>> JobsForPod(const v1::Pod& pod);
  std::pair<std::vector<PodRef>, Error> PodsForJob(const batch::Job& job);
  // Returns the active count after the creations and deletions it sent.
  std::pair<int32_t, Error> ManageJob(const std::vector<PodRef>& active_pods, int32_t succeeded,
                                      const batch::Job& job, const std::string& key);
  Error DeleteAll(const std::vector<PodRef>& pods, const batch::Job& job);
  // How long replacements of failed pods still wait; zero when they may go.
  base::clock::Duration BackoffLeft(const std::string& key, int32_t failed);
  void Record(const batch::Job& job, const std::string& type, const std::string& reason, const std::string& msg);
  // One status write, no retry: a failure requeues the whole sync.
  Error UpdateJobStatus(const batch::Job& job);
  // A "True" condition of `type`, probed and changed now.
  batch::JobCondition NewCondition(const std::string& type, const std::string& reason, const std::string& message) const;
  metav1::Time Now() const;

  std::shared_ptr<client::corvane::Clientset> client_;
  ::unicorv::client::corvane::events::EventRecording events_;
  std::shared_ptr<client::tools::record::EventRecorder> recorder_;
  std::shared_ptr<PodControlInterface> pod_control_;
  std::shared_ptr<JobClient> jobs_;
  base::clock::Clock* const clock_;
  const base::clock::Duration backoff_, max_backoff_;
  ControllerExpectations expectations_;
  client::listers::core::v1::PodLister pod_lister_;
  client::listers::batch::v1::JobLister job_lister_;
  std::function<bool()> pods_synced_, jobs_synced_;
  std::shared_ptr<client::util::workqueue::RateLimitingInterface> queue_;
  base::Mutex mu_;
  std::map<std::string, Failures> failures_ GUARDED_BY(mu_);
};

std::shared_ptr<JobController> NewJobController(client::informers::SharedInformerFactory& factory,
                                                std::shared_ptr<client::corvane::Clientset> client,
                                                Options options = {});

}  // namespace unicorv::pkg::controller::job
