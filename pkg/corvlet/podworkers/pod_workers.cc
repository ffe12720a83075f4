#include "pkg/corvlet/podworkers/pod_workers.h"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "pkg/corvlet/util/format/format.h"

namespace unicorv::pkg::corvlet::podworkers {

// What the pool's tasks and the cache's callbacks share; they hold it, so a
// callback that comes after the workers are gone finds it still there.
struct PodWorkers::Core : std::enable_shared_from_this<Core> {
  struct Worker {
    bool working = false;    // a turn waits for the cache, is queued or runs
    bool forgotten = false;  // drop the entry once the turn ends
    std::optional<UpdatePodOptions> pending;
    container::Time last_sync{};
  };

  explicit Core(Options opts)
      : o(std::move(opts)),
        pool(base::WorkerPool::Options{.name = "pod-workers", .max_threads = o.max_threads}) {}

  // Under mu: the pod's next turn starts once the cache has a status newer
  // than its last sync.
  void Start(const std::string& uid, Worker& w, UpdatePodOptions u) REQUIRES(mu) {
    w.working = true;
    auto self = shared_from_this();
    auto update = std::make_shared<UpdatePodOptions>(std::move(u));
    o.cache->OnNewerThan(uid, w.last_sync, [self, uid, update](container::CachedStatus cached) {
      auto status = std::make_shared<container::CachedStatus>(std::move(cached));
      if (!self->pool.TrySubmit([self, uid, update, status] { self->Turn(uid, std::move(*update), *status); })) {
        UNICORV_V(4)("Pod workers stopped: the update of pod {} is dropped", uid);
        Stopped(*update);
      }
    });
  }

  void Turn(const std::string& uid, UpdatePodOptions u, const container::CachedStatus& cached) {
    {
      // Closed: a turn still queued syncs nothing, or the end would wait
      // for every pod's sync (thousands of static pods).
      base::MutexLock l(mu);
      if (closed) {
        std::optional<UpdatePodOptions> next;
        if (auto it = workers.find(uid); it != workers.end()) next = std::exchange(it->second.pending, std::nullopt);
        l.Unlock();
        Stopped(u);
        if (next) Stopped(*next);
        return;
      }
      // Forgotten (the pod was removed) while its turn waited for a newer
      // status: a sync now would start the removed pod's containers again.
      // A kill still runs.
      auto it = workers.find(uid);
      if (it != workers.end() && it->second.forgotten && u.UpdateType != SyncPodType::Kill) {
        workers.erase(it);
        l.Unlock();
        UNICORV_V(4)("The worker of pod {} was forgotten: its waiting update is dropped", uid);
        if (u.OnCompleteFunc) u.OnCompleteFunc(base::Status(kErrNotSynced, "the pod's worker was forgotten"));
        return;
      }
    }
    base::Status outcome;
    std::optional<container::Time> synced;
    if (!cached.Error.ok()) {
      outcome = cached.Error;
    } else {
      outcome = o.sync({.MirrorPod = u.MirrorPod,
                        .Pod = u.Pod,
                        .UpdateType = u.UpdateType,
                        .PodStatus = cached.Status,
                        .KillOptions = u.KillOptions});
      synced = o.clock->Now();
    }
    if (u.OnCompleteFunc) u.OnCompleteFunc(outcome);
    if (!outcome.ok()) {
      base::LogError("Error syncing pod {} (\"{}\"), skipping: {}", uid, util::format::Pod(*u.Pod), outcome.message());
      if (o.recorder) {
        o.recorder->Event(machinery::runtime::Object::From(*u.Pod), "Warning", "FailedSync", "Error syncing pod");
      }
    }
    if (o.queue) o.queue->Enqueue(uid, Jitter(outcome.ok() ? o.resync : o.back_off, 0.5));
    base::MutexLock l(mu);
    auto it = workers.find(uid);
    if (it == workers.end()) return;
    Worker& w = it->second;
    if (synced) w.last_sync = *synced;
    w.working = false;
    std::optional<UpdatePodOptions> next = std::move(w.pending);
    w.pending.reset();
    if (next && !closed) {
      Start(uid, w, std::move(*next));
      return;
    }
    if (w.forgotten) workers.erase(it);
    l.Unlock();
    if (next) Stopped(*next);
  }

  // An update the stopped workers never sync still answers its caller (a
  // kill's waiter would otherwise wait out its time-out and report the
  // kill as late).
  static void Stopped(UpdatePodOptions& u) {
    if (u.OnCompleteFunc) u.OnCompleteFunc(base::Status(kErrNotSynced, "pod workers stopped"));
  }

  // Gives back the update that was waiting for the turn under way: its
  // caller is answered once the lock is let go (a kill's waiter would
  // otherwise wait out its time-out).
  std::optional<UpdatePodOptions> Forget(const std::string& uid) REQUIRES(mu) {
    auto it = workers.find(uid);
    if (it == workers.end()) return std::nullopt;
    if (!it->second.working) {
      workers.erase(it);
      return std::nullopt;
    }
    // The turn under way ends first; a new worker for the pod waits for it.
    it->second.forgotten = true;
    return std::exchange(it->second.pending, std::nullopt);
  }

  static void Dropped(std::vector<UpdatePodOptions>& dropped) {
    for (UpdatePodOptions& u : dropped) {
      if (u.OnCompleteFunc) u.OnCompleteFunc(base::Status(kErrNotSynced, "the pod's worker was forgotten"));
    }
  }

  const Options o;
  base::WorkerPool pool;
  base::Mutex mu;
  std::map<std::string, Worker> workers GUARDED_BY(mu);
  bool closed GUARDED_BY(mu) = false;
};

PodWorkers::PodWorkers(Options o) : core_(std::make_shared<Core>(std::move(o))) {}

PodWorkers::~PodWorkers() {
  Close();
  core_->pool.Stop();
}

void PodWorkers::Close() {
  base::MutexLock l(core_->mu);
  core_->closed = true;
}

void PodWorkers::UpdatePod(UpdatePodOptions u) {
  const std::string uid = u.Pod->ObjectMeta.UID;
  base::MutexLock l(core_->mu);
  if (core_->closed) {
    l.Unlock();
    Core::Stopped(u);
    return;
  }
  Core::Worker& w = core_->workers[uid];
  w.forgotten = false;
  if (!w.working) return core_->Start(uid, w, std::move(u));
  if (!w.pending || w.pending->UpdateType != SyncPodType::Kill) w.pending = std::move(u);
}

void PodWorkers::ForgetWorker(const std::string& uid) {
  std::vector<UpdatePodOptions> dropped;
  {
    base::MutexLock l(core_->mu);
    if (auto u = core_->Forget(uid)) dropped.push_back(std::move(*u));
  }
  Core::Dropped(dropped);
}

void PodWorkers::ForgetNonExistingPodWorkers(const std::set<std::string>& desired) {
  std::vector<UpdatePodOptions> dropped;
  {
    base::MutexLock l(core_->mu);
    std::vector<std::string> gone;
    for (const auto& [uid, w] : core_->workers) {
      if (!desired.contains(uid) && !w.forgotten) gone.push_back(uid);
    }
    for (const auto& uid : gone) {
      if (auto u = core_->Forget(uid)) dropped.push_back(std::move(*u));
    }
  }
  Core::Dropped(dropped);
}

int64_t KillTimeoutSeconds(const v1::Pod& pod, std::optional<int64_t> grace_override) {
  int64_t grace = grace_override ? *grace_override : pod.Spec.TerminationGracePeriodSeconds.value_or(0);
  int64_t timeout = grace + grace / 2;
  return timeout < 10 ? 10 : timeout;
}

KillPodFunc KillPodNow(PodWorkers* workers, std::shared_ptr<client::tools::record::EventRecorder> recorder,
                       base::clock::Duration unit) {
  return [workers, recorder, unit](std::shared_ptr<const v1::Pod> pod, const v1::PodStatus& status,
                                   std::optional<int64_t> grace_override) -> base::Status {
    // One slot: a result after the waiter gave up is simply dropped.
    struct HandOver {
      base::Mutex mu;
      base::CondVar cv;
      std::optional<base::Status> result GUARDED_BY(mu);
    };
    auto h = std::make_shared<HandOver>();
    auto options = std::make_shared<KillPodOptions>();
    options->PodStatusFunc = [status](const v1::Pod&, const container::PodStatus&) { return status; };
    options->PodTerminationGracePeriodSecondsOverride = grace_override;
    workers->UpdatePod({.Pod = pod,
                        .UpdateType = SyncPodType::Kill,
                        .OnCompleteFunc =
                            [h](const base::Status& s) {
                              base::MutexLock l(h->mu);
                              if (!h->result) h->result = s;
                              h->cv.NotifyAll();
                            },
                        .KillOptions = options});
    base::MutexLock l(h->mu);
    if (h->cv.WaitFor(l, unit * KillTimeoutSeconds(*pod, grace_override),
                      [&]() REQUIRES(h->mu) { return h->result.has_value(); })) {
      return *h->result;
    }
    if (recorder) {
      recorder->Event(machinery::runtime::Object::From(*pod), "Warning", "ExceededGracePeriod",
                      "Container runtime did not kill the pod within specified grace period.");
    }
    return base::DeadlineExceeded("timeout waiting to kill pod");
  };
}

}  // namespace unicorv::pkg::corvlet::podworkers
