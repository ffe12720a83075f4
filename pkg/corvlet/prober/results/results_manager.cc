/*
 * Holds the latest verdict per container and turns changes of it into queued updates. Set stores
 * under the cache lock, lets it go, then pushes to the queue and last calls the callback, so the
 * callback runs only once its update has been queued.
 */
#include "pkg/corvlet/prober/results/results_manager.h"

#include "base/strings/quote.h"

namespace unicorv::pkg::corvlet::prober::results {

const char* ResultText(Result r) { return r == Result::kSuccess ? "Success" : "Failure"; }

std::string SourceText(const Update& u) {
  return "results.Update{ContainerID:container.ContainerID{Type:" + base::strings::Quote(u.ContainerID.Type) +
         ", ID:" + base::strings::Quote(u.ContainerID.ID) + "}, Result:" +
         (u.Result == Result::kSuccess ? "true" : "false") + ", PodUID:" + base::strings::Quote(u.PodUID) + "}";
}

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
    // Only a change goes on: a repeated verdict returns here with neither an update nor a
    // callback.
    if (it != cache_.end() && it->second == result) return;
    cache_[id] = result;
  }
  updates_.Push(Update{id, result, pod_uid});
  // The callback runs with this lock held, so it must not call OnUpdate, and setters on other
  // threads take turns.
  base::MutexLock l(on_update_mu_);
  if (on_update_) on_update_();
}

void Manager::OnUpdate(std::function<void()> queued) {
  base::MutexLock l(on_update_mu_);
  on_update_ = std::move(queued);
}

void Manager::Remove(const container::ContainerID& id) {
  base::WriterLock l(mu_);
  cache_.erase(id);
}

std::optional<Update> Manager::NextUpdate(std::stop_token stop) { return updates_.Pop(stop); }

std::optional<Update> Manager::TryNextUpdate() { return updates_.TryPop(); }

size_t Manager::QueuedUpdates() const { return updates_.Size(); }

}  // namespace unicorv::pkg::corvlet::prober::results
