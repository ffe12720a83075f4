#include "pkg/corvlet/podworkers/pod_workers.h"

#include <list>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings/quote.h"
#include "machinery/util/wait/wait.h"
#include "pkg/corvlet/container/helpers.h"
#include "pkg/corvlet/container/pools.h"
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

  // A turn whose status came: it runs with a place of its pod's owner on
  // the pool, or waits in line for one.
  struct Ready {
    std::string uid;
    std::shared_ptr<UpdatePodOptions> update;
    std::shared_ptr<container::CachedStatus> status;
    base::Shares::Charge place;  // used under turns_mu
  };

  explicit Core(Options opts)
      : o(std::move(opts)),
        pool(base::WorkerPool::Options{.name = "pod-workers", .max_threads = o.max_threads}),
        places(base::Shares::New(PodWorkers::PlaceBounds(o.max_threads))) {}

  // Under mu: the pod's next turn starts once the cache has a status newer
  // than its last sync.
  void Start(const std::string& uid, Worker& w, UpdatePodOptions u) REQUIRES(mu) {
    w.working = true;
    auto self = shared_from_this();
    auto update = std::make_shared<UpdatePodOptions>(std::move(u));
    o.cache->OnNewerThan(uid, w.last_sync, [self, uid, update](container::CachedStatus cached) {
      auto ready = std::make_shared<Ready>(Ready{.uid = uid,
                                                 .update = update,
                                                 .status = std::make_shared<container::CachedStatus>(std::move(cached)),
                                                 .place = base::Shares::Charge(self->places,
                                                                               container::PodShareOwner(*update->Pod))});
      self->Offer(std::move(ready));
    });
  }

  // Its owner's room is only ever made by a turn's end, which hands it to
  // the first in line that fits (Release): one that fits now has no one of
  // its owner waiting before it.
  void Offer(std::shared_ptr<Ready> r) {
    bool dropped = false, stopped = false;
    {
      base::MutexLock l(turns_mu);
      if (turns_closed) {
        dropped = true;
      } else if (r->place.TryTake(1) == base::Shares::Met::kNone) {
        stopped = !SubmitLocked(r);
      } else {
        waiting.push_back(r);
      }
    }
    // Closed: the turn syncs nothing and tells its callers so.
    if (dropped) Turn(r->uid, std::move(*r->update), *r->status);
    if (stopped) Refused(*r);
  }

  // Under turns_mu, with the turn's place held: false when the pool took no
  // more (it stopped), the place given back.
  bool SubmitLocked(const std::shared_ptr<Ready>& r) REQUIRES(turns_mu) {
    auto self = shared_from_this();
    if (pool.TrySubmit([self, r] {
          self->Turn(r->uid, std::move(*r->update), *r->status);
          self->Release(*r);
        })) {
      return true;
    }
    r->place.Give(1);
    return false;
  }

  // A turn ended: its place goes to the first turns in line whose owners
  // have room now.
  void Release(Ready& r) {
    std::vector<std::shared_ptr<Ready>> refused;
    {
      base::MutexLock l(turns_mu);
      r.place.Give(1);
      for (auto it = waiting.begin(); it != waiting.end();) {
        if ((*it)->place.TryTake(1) != base::Shares::Met::kNone) {
          ++it;
          continue;
        }
        if (!SubmitLocked(*it)) refused.push_back(*it);
        it = waiting.erase(it);
      }
    }
    for (auto& x : refused) Refused(*x);
  }

  void Refused(Ready& r) {
    UNICORV_V(4)("Pod workers stopped: the update of pod {} is dropped", r.uid);
    Stopped(*r.update);
  }

  // The end: the turns still in line sync nothing, and tell their callers.
  void CloseTurns() {
    std::list<std::shared_ptr<Ready>> left;
    {
      base::MutexLock l(turns_mu);
      turns_closed = true;
      left.swap(waiting);
    }
    for (auto& r : left) Turn(r->uid, std::move(*r->update), *r->status);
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
      base::LogError("Error syncing pod {} ({}), skipping: {}", uid, base::strings::Quote(util::format::Pod(*u.Pod)),
                     outcome.message());
      if (o.recorder) {
        o.recorder->Event(machinery::runtime::Object::From(*u.Pod), "Warning", "FailedSync", "Error syncing pod");
      }
    }
    if (o.queue) o.queue->Enqueue(uid, machinery::util::wait::Jitter(outcome.ok() ? o.resync : o.back_off, 0.5));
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
  const std::shared_ptr<base::Shares> places;  // the pool's threads, by whose pods they sync
  // Taken after mu where both are held.
  base::Mutex turns_mu;
  std::list<std::shared_ptr<Ready>> waiting GUARDED_BY(turns_mu);  // in the order they came
  bool turns_closed GUARDED_BY(turns_mu) = false;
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
  {
    base::MutexLock l(core_->mu);
    core_->closed = true;
  }
  core_->CloseTurns();
}

base::ShareBounds PodWorkers::PlaceBounds(size_t max_threads) {
  // The cluster's own and the static pods hold the reserve as one owner.
  return base::ShareBounds::FairPool(max_threads);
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
  if (!w.pending || w.pending->UpdateType != SyncPodType::Kill) {
    w.pending = std::move(u);
    return;
  }
  // A kill behind a pending kill is not synced again, but its caller hears
  // the pending kill's outcome (a kill's waiter would otherwise wait out its
  // time-out and report the pod as not killed).
  if (u.UpdateType == SyncPodType::Kill && u.OnCompleteFunc) {
    w.pending->OnCompleteFunc = [first = std::move(w.pending->OnCompleteFunc),
                                 second = std::move(u.OnCompleteFunc)](const base::Status& s) {
      if (first) first(s);
      second(s);
    };
  }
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
  int64_t grace = container::WaitableGracePeriod(grace_override ? *grace_override
                                                                 : pod.Spec.TerminationGracePeriodSeconds.value_or(0));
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
