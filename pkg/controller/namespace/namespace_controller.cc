/*
 * Turns informer events on terminating namespaces into delayed queue keys and works those keys off
 * through the deleter. The informer handlers registered in New call EnqueueNamespace; workers
 * begun by Start loop over ProcessNextWorkItem, which takes a key, runs SyncNamespaceFromKey and
 * picks the requeue from the error it returns. The handlers, the workers and the destructor meet
 * only at the queue, which also carries the retry state. New must finish before Start, since it
 * fills the sync check that Start copies.
 */
#include "pkg/controller/namespace/namespace_controller.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/stop.h"
#include "machinery/api/errors/errors.h"
#include "machinery/util/runtime/runtime.h"
#include "pkg/controller/controller_utils.h"
#include "pkg/controller/rate_limiter_metric.h"
#include "pkg/controller/worker_runner.h"
#include "pkg/controller/event_items.h"

namespace unicorv::pkg::controller::namespace_ {

namespace workqueue = client::util::workqueue;

// The queue is built with clock_, not the raw argument, so a null clock has already become the
// real one. This relies on clock_ being declared before queue_ in the class.
NamespaceController::NamespaceController(client::listers::core::v1::NamespaceLister lister,
                                         std::shared_ptr<deletion::NamespacedResourcesDeleterInterface> deleter,
                                         base::clock::Clock* clock)
    : lister_(std::move(lister)),
      deleter_(std::move(deleter)),
      clock_(clock ? clock : &base::clock::RealClock::Get()),
      queue_(std::make_shared<workqueue::RateLimitingQueue>(workqueue::DefaultControllerRateLimiter(), "namespace",
                                                            clock_)) {}

std::shared_ptr<NamespaceController> NamespaceController::New(
    std::shared_ptr<cache::SharedIndexInformer> informer, client::listers::core::v1::NamespaceLister lister,
    std::shared_ptr<deletion::NamespacedResourcesDeleterInterface> deleter, base::clock::Duration resync,
    base::clock::Clock* clock) {
  auto c = std::make_shared<NamespaceController>(std::move(lister), std::move(deleter), clock);
  // The handlers hold the controller weakly. synced_ owns the informer and the informer keeps its
  // handlers, so a shared pointer here would close a cycle and none of them would ever be freed.
  std::weak_ptr<NamespaceController> weak = c;
  auto handlers = std::make_shared<cache::ResourceEventHandlerFuncs>();
  handlers->AddFunc = [weak](const cache::Item& obj) {
    if (auto self = weak.lock()) self->EnqueueNamespace(obj);
  };
  // Only the new object counts: a namespace becomes terminating through an update that sets its
  // deletion timestamp.
  handlers->UpdateFunc = [weak](const cache::Item&, const cache::Item& obj) {
    if (auto self = weak.lock()) self->EnqueueNamespace(obj);
  };
  informer->AddEventHandlerWithResyncPeriod(handlers, resync);
  c->synced_ = [informer] { return informer->HasSynced(); };
  return c;
}

// Shutting the queue down makes a Get that is blocked on it return empty, which ends the loop of
// whoever still shares the queue.
NamespaceController::~NamespaceController() { queue_->ShutDown(); }

void NamespaceController::EnqueueNamespace(const cache::Item& obj) {
  // The key is taken before the type check, so an object that yields no key is reported even when
  // it is not a namespace.
  auto key = KeyOrTombstoneKey(obj, KeyLineForm::kFields);
  if (!key) return;
  const auto* o = obj.object();
  const auto* ns = o ? o->As<deletion::v1::Namespace>() : nullptr;
  // A missing timestamp and a zero one both mean the namespace is live, and nothing is queued for
  // it.
  if (!ns || !ns->ObjectMeta.DeletionTimestamp || ns->ObjectMeta.DeletionTimestamp->IsZero()) return;
  // The delay gathers the burst of updates that deletion causes into one sync.
  queue_->AddAfter(*key, std::chrono::seconds(5));
}

bool NamespaceController::ProcessNextWorkItem() {
  // Get blocks until a key is ready and gives nothing once the queue has shut down.
  auto key = queue_->Get();
  if (!key) return false;
  // Done however the sync ends, a throw included: a key left processing would
  // hold its namespace back for good.
  struct Done {
    workqueue::RateLimitingInterface& queue;
    const std::string& key;
    // Runs after the branches below have requeued or forgotten the key. It is declared after the
    // key it refers to, so it is destroyed first and the reference still holds.
    ~Done() { queue.Done(key); }
  } done{*queue_, *key};
  Error err = SyncNamespaceFromKey(*key);
  if (!err) {
    // Success clears the failure count, so a later error starts again from the shortest backoff.
    queue_->Forget(*key);
  } else if (const auto* remaining = err.As<deletion::ResourcesRemainingError>()) {
    // The estimate is a pod's grace period, up to 2^63 - 1 seconds: the wait
    // is held to what the clock's nanoseconds hold beside a now.
    const int64_t t = std::min(remaining->Estimate / 2 + 1, base::clock::kLongestSeconds);
    // An estimate of 15 gives 15 / 2 + 1 = 8 seconds. Halving before adding keeps even the largest
    // estimate from overflowing, and the added one keeps the wait above zero for an estimate of 0
    // or 1.
    UNICORV_V(4)("Content remaining in namespace {}, waiting {} seconds", *key, t);
    // Remaining content is expected progress, not a failure, so this path leaves the failure count
    // alone and reports no error.
    queue_->AddAfter(*key, std::chrono::seconds(t));
  } else {
    queue_->AddRateLimited(*key);
    machinery::util::runtime::HandleError(err.ToStatus());
  }
  return true;
}

Error NamespaceController::SyncNamespaceFromKey(const std::string& key) {
  FinishedSyncingLog finished("namespace", key, clock_);
  auto [ns, err] = lister_.Get(key);
  // Must come before the general error check, because not found is an error as well. A namespace
  // that has left the cache needs no more work, and the empty result makes the caller forget the
  // key.
  if (machinery::api::errors::IsNotFound(err)) {
    base::LogInfo("Namespace has been deleted {}", key);
    return {};
  }
  if (err) {
    HandleError(fmt::format("Unable to retrieve namespace {} from store: {}", key, err.Text()));
    return err;
  }
  return deleter_->Delete(ns->ObjectMeta.Name);
}

// The worker loop captures a bare this, so the controller has to outlive the run. The loop ends
// when ProcessNextWorkItem returns false.
std::shared_ptr<StartedWorkers> NamespaceController::Start(int workers, std::stop_token stop) {
  // With no workers it still waits for stop (StartedWorkers::Wait).
  return StartWorkers({.cache = "namespace",
                       .workers = workers,
                       .synced = {synced_},
                       .loops = {{queue_, [this] { return ProcessNextWorkItem(); }}},
                       .on_synced = [] { UNICORV_V(5)("Starting workers"); },
                       .on_end = [] { UNICORV_V(1)("Shutting down"); }},
                      stop);
}

void NamespaceController::Run(int workers, std::stop_token stop) { Start(workers, stop)->Wait(); }

std::shared_ptr<NamespaceController> NewNamespaceController(std::shared_ptr<client::corvane::Clientset> client,
                                                            std::shared_ptr<client::dynamic::ClientPool> pool,
                                                            deletion::DiscoverResourcesFunc discover,
                                                            client::informers::SharedInformerFactory& factory,
                                                            base::clock::Duration resync,
                                                            const std::string& finalizer_token) {
  RegisterRateLimiterMetric("namespace_controller", client.get());
  auto deleter = deletion::NewNamespacedResourcesDeleter(deletion::NewDeletionClient(client, std::move(pool)),
                                                         std::move(discover), finalizer_token, true);
  // The informer and the lister come from the same factory entry, so the sync check speaks for the
  // cache that the lister reads. The factory is not started here.
  auto informer = factory.Core().V1().Namespaces();
  return NamespaceController::New(informer.Informer(), informer.Lister(), std::move(deleter), resync);
}

}  // namespace unicorv::pkg::controller::namespace_
