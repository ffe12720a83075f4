// The resource quota controller keeps each quota's status current: it
// recomputes, through the evaluator registry, the usage of every resource in
// spec.hard in the quota's namespace and writes status.hard and status.used
// when they changed. Quotas whose status does not yet reflect their spec go
// to a priority queue ahead of the periodic full recalculation; releases
// reported by the replenishment handlers queue only the quotas of their
// namespace that track the kind.
//
//   auto c = ResourceQuotaController::New(options);
//   c->Run(5, stop);  // blocks until stop
//
// Thread safety: handlers (informer threads) and workers share only the
// caches and the queues.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "client/corvane/clientset.h"
#include "client/listers/core/v1/listers.h"
#include "client/util/workqueue/rate_limiting_queue.h"
#include "pkg/api/v1/types.h"
#include "pkg/controller/resourcequota/replenishment_controller.h"
#include "pkg/controller/worker_runner.h"
#include "pkg/quota/evaluator.h"

namespace unicorv::pkg::controller::resourcequota {

namespace v1 = ::unicorv::pkg::api::v1;
using Error = machinery::util::errors::Error;

// The one write of a sync.
class QuotaStatusWriter {
 public:
  virtual ~QuotaStatusWriter() = default;
  virtual Error UpdateStatus(const v1::ResourceQuota& quota) = 0;
};

std::shared_ptr<QuotaStatusWriter> NewQuotaStatusWriter(std::shared_ptr<client::corvane::Clientset> client);

struct ResourceQuotaControllerOptions {
  std::shared_ptr<QuotaStatusWriter> Writer;
  std::shared_ptr<cache::SharedIndexInformer> QuotaInformer;
  client::listers::core::v1::ResourceQuotaLister QuotaLister{nullptr, {}};
  ResyncPeriodFunc ResyncPeriod;
  std::shared_ptr<const quota::Registry> Registry;
  std::shared_ptr<ReplenishmentControllerFactory> ControllerFactory;
  ResyncPeriodFunc ReplenishmentResyncPeriod;
  std::vector<schema::GroupKind> GroupKindsToReplenish;
};

class ResourceQuotaController : public std::enable_shared_from_this<ResourceQuotaController> {
 public:
  static std::shared_ptr<ResourceQuotaController> New(ResourceQuotaControllerOptions options);
  ~ResourceQuotaController();

  void Run(int workers, std::stop_token stop);
  // As Run, but returns at once: the run ends at stop, and Wait on the
  // result returns once it has.
  std::shared_ptr<::unicorv::pkg::controller::StartedWorkers> Start(int workers, std::stop_token stop);

  // Handlers and steps (public for tests).
  void AddQuota(const cache::Item& obj);
  void UpdateQuota(const cache::Item& old_obj, const cache::Item& new_obj);
  void EnqueueResourceQuota(const cache::Item& obj);
  void EnqueueAll();
  void ReplenishQuota(const schema::GroupKind& gk, const std::string& ns);
  Error SyncResourceQuotaFromKey(const std::string& key);
  Error SyncResourceQuota(const v1::ResourceQuota& quota);
  // One step of a worker on `queue`; false once it shuts down.
  bool ProcessNext(client::util::workqueue::RateLimitingInterface& queue);

  const std::shared_ptr<client::util::workqueue::RateLimitingInterface>& queue() const { return queue_; }
  const std::shared_ptr<client::util::workqueue::RateLimitingInterface>& missing_usage_queue() const {
    return missing_usage_queue_;
  }
  size_t informer_synced_count() const { return synced_.size(); }

  explicit ResourceQuotaController(ResourceQuotaControllerOptions options);

 private:
  ResourceQuotaControllerOptions options_;
  std::vector<std::function<bool()>> synced_;
  std::shared_ptr<client::util::workqueue::RateLimitingInterface> queue_;
  std::shared_ptr<client::util::workqueue::RateLimitingInterface> missing_usage_queue_;
};

// The listers the evaluators need, over the factory's informers (objects
// converted to their internal form).
quota::ListFunc InformerListFunc(client::informers::SharedInformerFactory& factory, const schema::GroupKind& gk);

}  // namespace unicorv::pkg::controller::resourcequota
