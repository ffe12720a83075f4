#include "pkg/corvlet/podworkers/pod_workers.h"

#include <fmt/format.h>

#include "base/log.h"
#include "pkg/corvlet/util/format/format.h"

namespace unicorv::pkg::corvlet::podworkers {

PodWorkers::PodWorkers(Options o) : o_(std::move(o)) {}

PodWorkers::~PodWorkers() {
  base::MutexLock l(mu_);
  stop_.request_stop();
  for (auto& [uid, ch] : updates_) {
    ch->closed = true;
    ch->cv.NotifyAll();
  }
  updates_.clear();
  done_.Wait(l, [&]() REQUIRES(mu_) { return running_ == 0; });
}

void PodWorkers::UpdatePod(UpdatePodOptions u) {
  const std::string uid = u.Pod->ObjectMeta.UID;
  base::MutexLock l(mu_);
  auto it = updates_.find(uid);
  if (it == updates_.end()) {
    auto ch = std::make_shared<Channel>();
    it = updates_.emplace(uid, ch).first;
    ++running_;
    std::thread([this, uid, ch, stop = stop_.get_token()] { Work(uid, ch, stop); }).detach();
  }
  if (!working_[uid]) {
    working_[uid] = true;
    it->second->slot = std::move(u);
    it->second->cv.NotifyAll();
    return;
  }
  auto p = pending_.find(uid);
  if (p == pending_.end() || p->second.UpdateType != SyncPodType::Kill) pending_[uid] = std::move(u);
}

void PodWorkers::Forget(const std::string& uid) {
  auto it = updates_.find(uid);
  if (it == updates_.end()) return;
  it->second->closed = true;
  it->second->cv.NotifyAll();
  updates_.erase(it);
  pending_.erase(uid);
}

void PodWorkers::ForgetWorker(const std::string& uid) {
  base::MutexLock l(mu_);
  Forget(uid);
}

void PodWorkers::ForgetNonExistingPodWorkers(const std::set<std::string>& desired) {
  base::MutexLock l(mu_);
  std::vector<std::string> gone;
  for (const auto& [uid, ch] : updates_)
    if (!desired.contains(uid)) gone.push_back(uid);
  for (const auto& uid : gone) Forget(uid);
}

void PodWorkers::Work(const std::string& uid, std::shared_ptr<Channel> ch, std::stop_token stop) {
  container::Time last_sync{};
  for (;;) {
    UpdatePodOptions u;
    {
      base::MutexLock l(mu_);
      ch->cv.Wait(l, [&] { return ch->slot.has_value() || ch->closed; });
      if (!ch->slot) break;
      u = std::move(*ch->slot);
      ch->slot.reset();
    }
    base::Status outcome;
    container::CachedStatus cached = o_.cache->GetNewerThan(uid, last_sync, stop);
    if (!cached.Error.ok()) {
      outcome = cached.Error;
    } else {
      outcome = o_.sync({.MirrorPod = u.MirrorPod,
                         .Pod = u.Pod,
                         .UpdateType = u.UpdateType,
                         .PodStatus = cached.Status,
                         .KillOptions = u.KillOptions});
      last_sync = o_.clock->Now();
    }
    if (u.OnCompleteFunc) u.OnCompleteFunc(outcome);
    if (!outcome.ok()) {
      base::LogError("Error syncing pod {} (\"{}\"), skipping: {}", uid, util::format::Pod(*u.Pod), outcome.message());
      if (o_.recorder)
        o_.recorder->Event(machinery::runtime::Object::From(*u.Pod), "Warning", "FailedSync", "Error syncing pod");
    }
    WrapUp(uid, outcome);
  }
  base::MutexLock l(mu_);
  if (--running_ == 0) done_.NotifyAll();
}

void PodWorkers::WrapUp(const std::string& uid, const base::Status& outcome) {
  if (o_.queue) o_.queue->Enqueue(uid, Jitter(outcome.ok() ? o_.resync : o_.back_off, 0.5));
  base::MutexLock l(mu_);
  auto p = pending_.find(uid);
  auto ch = updates_.find(uid);
  if (p != pending_.end() && ch != updates_.end()) {
    ch->second->slot = std::move(p->second);
    ch->second->cv.NotifyAll();
    pending_.erase(p);
    return;
  }
  working_[uid] = false;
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
      std::mutex mu;
      std::condition_variable cv;
      std::optional<base::Status> result;
    };
    auto h = std::make_shared<HandOver>();
    auto options = std::make_shared<KillPodOptions>();
    options->PodStatusFunc = [status](const v1::Pod&, const container::PodStatus&) { return status; };
    options->PodTerminationGracePeriodSecondsOverride = grace_override;
    workers->UpdatePod({.Pod = pod,
                        .UpdateType = SyncPodType::Kill,
                        .OnCompleteFunc =
                            [h](const base::Status& s) {
                              std::lock_guard l(h->mu);
                              if (!h->result) h->result = s;
                              h->cv.notify_all();
                            },
                        .KillOptions = options});
    std::unique_lock l(h->mu);
    if (h->cv.wait_for(l, unit * KillTimeoutSeconds(*pod, grace_override), [&] { return h->result.has_value(); }))
      return *h->result;
    if (recorder)
      recorder->Event(machinery::runtime::Object::From(*pod), "Warning", "ExceededGracePeriod",
                      "Container runtime did not kill the pod within specified grace period.");
    return base::DeadlineExceeded("timeout waiting to kill pod");
  };
}

}  // namespace unicorv::pkg::corvlet::podworkers
