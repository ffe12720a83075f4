/*
 * Keeps the last pod list with the time it was asked for, and calls the getter again when that
 * time is too old for the caller. Both public methods take the mutex and then go through one
 * refresh step, which replaces list and time together only on success.
 */
#include "pkg/corvlet/container/runtime_cache.h"

#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace unicorv::pkg::corvlet::container {
namespace {

class RuntimeCacheImpl final : public RuntimeCache {
 public:
  RuntimeCacheImpl(PodsGetter getter, base::clock::PassiveClock* clock)
      : getter_(std::move(getter)), clock_(clock ? clock : &base::clock::RealClock::Get()) {}

  base::Result<std::vector<PodPtr>> GetPods() override {
    base::MutexLock l(mu_);
    if (clock_->Now() - cache_time_ > kRuntimeCacheStaleness) UNICORV_RETURN_IF_ERROR(UpdateLocked());
    return pods_;
  }

  base::Status ForceUpdateIfOlder(Time min_time) override {
    base::MutexLock l(mu_);
    if (cache_time_ < min_time) return UpdateLocked();
    return base::OkStatus();
  }

 private:
  base::Status UpdateLocked() REQUIRES(mu_) {
    // Read before the getter runs, so a slow call cannot make the list look newer than it is.
    // ForceUpdateIfOlder relies on this.
    Time now = clock_->Now();
    UNICORV_ASSIGN_OR_RETURN(auto pods, getter_(false));
    pods_ = std::move(pods);
    cache_time_ = now;
    return base::OkStatus();
  }

  const PodsGetter getter_;
  base::clock::PassiveClock* const clock_;
  base::Mutex mu_;
  // Starts at the zero time, so a normal clock makes the first GetPods refresh.
  Time cache_time_ GUARDED_BY(mu_){};
  std::vector<PodPtr> pods_ GUARDED_BY(mu_);
};

}  // namespace

std::unique_ptr<RuntimeCache> NewRuntimeCache(PodsGetter getter, base::clock::PassiveClock* clock) {
  return std::make_unique<RuntimeCacheImpl>(std::move(getter), clock);
}

}  // namespace unicorv::pkg::corvlet::container
