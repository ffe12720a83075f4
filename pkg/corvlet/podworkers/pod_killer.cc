#include "pkg/corvlet/podworkers/pod_killer.h"

#include <thread>

#include "base/log.h"

namespace unicorv::pkg::corvlet::podworkers {

KeyedRunner::~KeyedRunner() {
  base::MutexLock l(mu_);
  done_.Wait(l, [&]() REQUIRES(mu_) { return running_.empty(); });
}

bool KeyedRunner::Start(const std::string& key, std::function<void()> fn) {
  base::MutexLock l(mu_);
  if (!running_.insert(key).second) return false;
  std::thread([this, key, fn = std::move(fn)] {
    fn();
    base::MutexLock l(mu_);
    running_.erase(key);
    done_.NotifyAll();
  }).detach();
  return true;
}

bool KeyedRunner::Running(const std::string& key) {
  base::MutexLock l(mu_);
  return running_.contains(key);
}

bool PodKiller::TrySend(container::PodPair pair) {
  base::MutexLock l(mu_);
  if (queue_.size() >= kQueueSize) return false;
  queue_.push_back(std::move(pair));
  cv_.NotifyAll();
  return true;
}

void PodKiller::Run(std::stop_token stop) {
  for (;;) {
    container::PodPair pair;
    {
      base::MutexLock l(mu_);
      if (!cv_.Wait(l, stop, [&]() REQUIRES(mu_) { return !queue_.empty(); })) return;
      pair = std::move(queue_.front());
      queue_.pop_front();
    }
    if (!pair.RunningPod) continue;
    std::string uid = pair.RunningPod->ID;
    bool started = runner_.Start(uid, [this, pair] {
      const auto& rp = *pair.RunningPod;
      UNICORV_V(2)("Killing unwanted pod \"{}\"", rp.Name);
      base::Status s = kill_(pair);
      if (!s.ok()) base::LogError("Failed killing the pod \"{}\": {}", rp.Name, s.message());
    });
    if (!started) UNICORV_V(2)("Pod \"{}\" is already being killed", pair.RunningPod->Name);
  }
}

}  // namespace unicorv::pkg::corvlet::podworkers
