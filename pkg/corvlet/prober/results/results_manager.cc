#include "pkg/corvlet/prober/results/results_manager.h"

namespace unicorv::pkg::corvlet::prober::results {

const char* ResultText(Result r) { return r == Result::kSuccess ? "Success" : "Failure"; }

std::optional<Result> Manager::GetResult(const container::ContainerID& id) const {
  base::ReaderLock l(mu_);
  auto it = cache_.find(id);
  if (it == cache_.end()) return std::nullopt;
  return it->second;
}

std::optional<bool> Manager::Get(const container::ContainerID& id) {
  auto r = GetResult(id);
  if (!r) return std::nullopt;
  return *r == Result::kSuccess;
}

void Manager::Set(const container::ContainerID& id, Result result, const std::string& pod_uid) {
  {
    base::WriterLock l(mu_);
    auto it = cache_.find(id);
    if (it != cache_.end() && it->second == result) return;
    cache_[id] = result;
  }
  base::MutexLock l(queue_mu_);
  queue_cv_.Wait(l, [&]() REQUIRES(queue_mu_) { return updates_.size() < kUpdateQueueRoom; });
  updates_.push_back(Update{id, result, pod_uid});
  queue_cv_.NotifyAll();
}

void Manager::Remove(const container::ContainerID& id) {
  base::WriterLock l(mu_);
  cache_.erase(id);
}

std::optional<Update> Manager::NextUpdate(std::stop_token stop) {
  base::MutexLock l(queue_mu_);
  if (!queue_cv_.Wait(l, stop, [&]() REQUIRES(queue_mu_) { return !updates_.empty(); })) return std::nullopt;
  Update u = std::move(updates_.front());
  updates_.pop_front();
  queue_cv_.NotifyAll();
  return u;
}

std::optional<Update> Manager::TryNextUpdate() {
  base::MutexLock l(queue_mu_);
  if (updates_.empty()) return std::nullopt;
  Update u = std::move(updates_.front());
  updates_.pop_front();
  queue_cv_.NotifyAll();
  return u;
}

size_t Manager::QueuedUpdates() const {
  base::MutexLock l(queue_mu_);
  return updates_.size();
}

}  // namespace unicorv::pkg::corvlet::prober::results
