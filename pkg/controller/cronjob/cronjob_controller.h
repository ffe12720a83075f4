// The cron job controller: every 10 s it lists all jobs and cron jobs from
// the API server and, for each cron job, reconciles its active list with its
// unfinished jobs, starts the job of the latest due start time (honouring
// suspension, the starting deadline and the concurrency policy) and deletes
// finished jobs beyond the history limits. It keeps no cache and no queue.
//
//   auto c = CronJobController::New(client);
//   c->Run(stop);  // blocks until stop
//
// Thread safety: passes run one at a time on the shared periodic pool (no
// thread of its own between passes); they never overlap.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "client/corvane/clientset.h"
#include "client/corvane/events/event_sink.h"
#include "client/tools/record/event.h"
#include "machinery/util/errors/errors.h"
#include "pkg/api/v1/types.h"
#include "pkg/controller/cronjob/utils.h"
#include "pkg/controller/worker_runner.h"

namespace unicorv::pkg::controller::cronjob {

using Error = ::unicorv::machinery::util::errors::Error;
namespace v1 = ::unicorv::pkg::api::v1;

class JobControlInterface {
 public:
  virtual ~JobControlInterface() = default;
  virtual std::pair<batchv1::Job, Error> CreateJob(const std::string& ns, const batchv1::Job& job) = 0;
  virtual Error DeleteJob(const std::string& ns, const std::string& name) = 0;
  virtual std::pair<batchv1::Job, Error> GetJob(const std::string& ns, const std::string& name) = 0;
  virtual std::pair<batchv1::Job, Error> PatchJob(const std::string& ns, const std::string& name,
                                                  const std::string& patch_type, const std::string& patch) = 0;
  virtual std::pair<batchv1::Job, Error> UpdateJob(const std::string& ns, const batchv1::Job& job) = 0;
};

class PodControlInterface {
 public:
  virtual ~PodControlInterface() = default;
  virtual Error DeletePod(const std::string& ns, const std::string& name) = 0;
  virtual std::pair<v1::PodList, Error> ListPods(const std::string& ns, const std::string& label_selector) = 0;
};

class CronJobControlInterface {
 public:
  virtual ~CronJobControlInterface() = default;
  virtual std::pair<batch::CronJob, Error> UpdateStatus(const batch::CronJob& cj) = 0;
};

struct Options {
  base::clock::Clock* clock = nullptr;  // null: the real one
  // Null: the real controls and recorder over the clientset.
  std::shared_ptr<JobControlInterface> jobs;
  std::shared_ptr<PodControlInterface> pods;
  std::shared_ptr<CronJobControlInterface> cronjobs;
  std::shared_ptr<client::tools::record::EventRecorder> recorder;
};

class CronJobController {
 public:
  static std::shared_ptr<CronJobController> New(std::shared_ptr<client::corvane::Clientset> client,
                                                Options options = {});
  CronJobController(std::shared_ptr<client::corvane::Clientset> client, Options options);
  ~CronJobController();

  // A pass every 10 s until stop.
  void Run(std::stop_token stop);
  // As Run, but returns at once: the run ends at stop, and Wait on the
  // result returns once it has.
  std::shared_ptr<::unicorv::pkg::controller::StartedWorkers> Start(std::stop_token stop);
  // One pass over lists read from the API server.
  void SyncAll();
  // One pass over the given lists (jobs before cron jobs, as listed).
  void SyncLists(const std::vector<batchv1::Job>& jobs, const std::vector<batch::CronJob>& cronjobs);

 private:
  void SyncOne(batch::CronJob cj, std::vector<batchv1::Job>* children, const metav1::Time& now);
  void CleanupFinishedJobs(batch::CronJob* cj, const std::vector<batchv1::Job>& children);
  // Deletes the oldest of `jobs` (sorted by start time here) beyond `limit`.
  void RemoveOldestJobs(batch::CronJob* cj, std::vector<batchv1::Job>* jobs, int32_t limit);
  // False when the job or one of its pods could not be deleted.
  bool DeleteJob(batch::CronJob* cj, const batchv1::Job& job);
  Error AdoptJobs(const batch::CronJob& cj, std::vector<batchv1::Job>* children);
  void Record(const batch::CronJob& cj, const std::string& type, const std::string& reason, const std::string& msg);
  metav1::Time Now() const;

  std::shared_ptr<client::corvane::Clientset> client_;
  base::clock::Clock* const clock_;
  ::unicorv::client::corvane::events::EventRecording events_;
  std::shared_ptr<client::tools::record::EventRecorder> recorder_;
  std::shared_ptr<JobControlInterface> jobs_;
  std::shared_ptr<PodControlInterface> pods_;
  std::shared_ptr<CronJobControlInterface> cronjobs_;
};

// Builds it over `client`, which reads cron jobs of batch/v2alpha1
// (CronJobController::New).
std::shared_ptr<CronJobController> NewCronJobController(std::shared_ptr<client::corvane::Clientset> client,
                                                        Options options = {});

}  // namespace unicorv::pkg::controller::cronjob
