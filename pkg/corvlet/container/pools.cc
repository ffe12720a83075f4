#include "pkg/corvlet/container/pools.h"

#include <algorithm>
#include <memory>

#include "base/cores.h"
#include "base/mutex.h"
#include "pkg/api/types.h"
#include "pkg/corvlet/types/types.h"

namespace unicorv::pkg::corvlet::container {

size_t KillPoolBudget() { return 2 * std::max<size_t>(4, base::UsableCores()); }

base::WorkerPool& KillPool() {
  static base::ProcessPool pool({.name = "kills", .max_threads = KillPoolBudget(), .max_queue = 4096});
  return pool.Get();
}

// Eight at least: with fewer the pool's shares (an eighth a namespace, one
// at least, a quarter kept) leave three or four namespaces holding every
// shared thread, and a fifth namespace's hook would wait on its stopping
// thread rather than let the stop go on at the grace period.
size_t HookPoolBudget() { return std::max<size_t>(8, base::UsableCores()); }

base::WorkerPool& HookPool() {
  static base::ProcessPool pool({.name = "hooks", .max_threads = HookPoolBudget(), .max_queue = 4096});
  return pool.Get();
}

base::ShareOwner PodShareOwner(const ::unicorv::pkg::api::v1::Pod& pod) {
  const std::string& ns = pod.ObjectMeta.Namespace;
  auto source = pod.ObjectMeta.Annotations.find(types::kConfigSourceAnnotationKey);
  const bool static_pod = source != pod.ObjectMeta.Annotations.end() && source->second != types::kApiserverSource;
  return {.name = ns, .reserved = ns == api::kNamespaceSystem || static_pod};
}

base::ShareBounds HookShareBounds() {
  // The cluster's own pods hold the reserve as one namespace.
  return base::ShareBounds::FairPool(HookPoolBudget());
}

bool SubmitHook(const base::ShareOwner& owner, std::function<void()> fn) {
  static const auto* places = new std::shared_ptr<base::Shares>(base::Shares::New(HookShareBounds()));
  auto place = std::make_shared<base::Shares::Charge>(*places, owner);
  if (place->TryTake(1) != base::Shares::Met::kNone) return false;
  return HookPool().TrySubmit([place, fn = std::move(fn)]() mutable {
    fn();
    place.reset();
  });
}

namespace {
// The jobs of one RunAll. A job is taken under the lock, by a pool thread
// or the caller, so once the caller has passed every job `running` counts
// all that pool threads still run. A pool task that finds its job taken
// only touches this, which it keeps alive.
struct Batch {
  explicit Batch(std::vector<std::function<void()>> j) : jobs(std::move(j)), taken(jobs.size(), false) {}
  bool Take(size_t i) {
    base::MutexLock l(mu);
    if (taken[i]) return false;
    taken[i] = true;
    return true;
  }
  std::vector<std::function<void()>> jobs;
  base::Mutex mu;
  base::CondVar done;
  std::vector<bool> taken GUARDED_BY(mu);
  size_t running GUARDED_BY(mu) = 0;
};
}  // namespace

void RunAll(base::WorkerPool& pool, std::vector<std::function<void()>> jobs) {
  if (jobs.empty()) return;
  auto b = std::make_shared<Batch>(std::move(jobs));
  for (size_t i = 1; i < b->jobs.size(); ++i) {
    (void)pool.TrySubmit([b, i] {
      {
        base::MutexLock l(b->mu);
        if (b->taken[i]) return;
        b->taken[i] = true;
        ++b->running;
      }
      b->jobs[i]();
      base::MutexLock l(b->mu);
      if (--b->running == 0) b->done.NotifyAll();
    });
  }
  for (size_t i = 0; i < b->jobs.size(); ++i) {
    if (b->Take(i)) b->jobs[i]();
  }
  base::MutexLock l(b->mu);
  b->done.Wait(l, [&]() REQUIRES(b->mu) { return b->running == 0; });
}

}  // namespace unicorv::pkg::corvlet::container
