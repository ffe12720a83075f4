/*
 * Turns informer events, reported releases and a periodic pass into namespace/name keys, then
 * recomputes and writes the status of the quota behind each key. Handlers only enqueue: quotas
 * whose status lags their spec go to the priority queue, the rest to the primary one, and both are
 * drained through the same sync. A sync reads the quota from the cache, counts usage through the
 * registry and writes only when the status needs it. Controllers must be built with New, which
 * registers the handlers and collects the has-synced tests handed to the workers at the start.
 */
#include "pkg/controller/resourcequota/resource_quota_controller.h"

#include <fmt/format.h>

#include <thread>

#include "base/log.h"
#include "base/stop.h"
#include "client/informers/generic.h"
#include "machinery/api/errors/errors.h"
#include "machinery/labels/labels.h"
#include "machinery/util/runtime/runtime.h"
#include "pkg/api/install/install.h"
#include "pkg/api/register.h"
#include "pkg/controller/controller_utils.h"
#include "pkg/controller/rate_limiter_metric.h"
#include "pkg/controller/worker_runner.h"
#include "pkg/controller/event_items.h"
#include "pkg/quota/resources.h"

namespace unicorv::pkg::controller::resourcequota {

namespace workqueue = client::util::workqueue;

namespace {

// Null when the item carries no object, so callers test the result before using it.
const v1::ResourceQuota* QuotaOf(const cache::Item& item) {
  const auto* o = item.object();
  return o ? o->As<v1::ResourceQuota>() : nullptr;
}

class ClientWriter final : public QuotaStatusWriter {
 public:
  explicit ClientWriter(std::shared_ptr<client::corvane::Clientset> cs) : cs_(std::move(cs)) {}
  Error UpdateStatus(const v1::ResourceQuota& q) override {
    // The call yields an object and an error; only the error is passed on, since a sync makes no
    // use of the written result.
    return cs_->CoreV1()->ResourceQuotas(q.ObjectMeta.Namespace).UpdateStatus(q).second;
  }

 private:
  std::shared_ptr<client::corvane::Clientset> cs_;
};

}  // namespace

std::shared_ptr<QuotaStatusWriter> NewQuotaStatusWriter(std::shared_ptr<client::corvane::Clientset> client) {
  return std::make_shared<ClientWriter>(std::move(client));
}

// Only the queues are set up here: no handler is registered and synced_ stays empty, so a
// controller made without New receives no events. Each queue merges duplicates of its own keys
// only, so one quota can wait in both at once.
ResourceQuotaController::ResourceQuotaController(ResourceQuotaControllerOptions options)
    : options_(std::move(options)),
      queue_(workqueue::NewNamedRateLimitingQueue(workqueue::DefaultControllerRateLimiter(), "resourcequota_primary")),
      missing_usage_queue_(
          workqueue::NewNamedRateLimitingQueue(workqueue::DefaultControllerRateLimiter(), "resourcequota_priority")) {}

std::shared_ptr<ResourceQuotaController> ResourceQuotaController::New(ResourceQuotaControllerOptions options) {
  auto c = std::make_shared<ResourceQuotaController>(std::move(options));
  // The controller holds its informers through options_ and synced_, and the informers hold these
  // handlers. Strong pointers in the handlers would close that cycle and keep the controller alive
  // for good; with weak ones, an event that arrives after its destruction does nothing.
  std::weak_ptr<ResourceQuotaController> weak = c;
  auto informer = c->options_.QuotaInformer;
  c->synced_.push_back([informer] { return informer->HasSynced(); });
  auto handlers = std::make_shared<cache::ResourceEventHandlerFuncs>();
  handlers->AddFunc = [weak](const cache::Item& o) {
    if (auto self = weak.lock()) self->AddQuota(o);
  };
  handlers->UpdateFunc = [weak](const cache::Item& o, const cache::Item& n) {
    if (auto self = weak.lock()) self->UpdateQuota(o, n);
  };
  // Deletions are queued as well: the sync then finds the quota gone from the cache and ends
  // without a write.
  handlers->DeleteFunc = [weak](const cache::Item& o) {
    if (auto self = weak.lock()) self->EnqueueResourceQuota(o);
  };
  informer->AddEventHandlerWithResyncPeriod(
      handlers, c->options_.ResyncPeriod ? c->options_.ResyncPeriod() : base::clock::Duration(0));
  for (const auto& gk : c->options_.GroupKindsToReplenish) {
    if (!c->options_.ControllerFactory) break;
    ReplenishmentControllerOptions ro;
    ro.GroupKind = gk;
    ro.ResyncPeriod = c->options_.ReplenishmentResyncPeriod;
    ro.Replenish = [weak](const schema::GroupKind& k, const std::string& ns, const machinery::runtime::Object*) {
      if (auto self = weak.lock()) self->ReplenishQuota(k, ns);
    };
    auto rc = c->options_.ControllerFactory->NewController(ro);
    // A refused kind does not stop construction. It adds no has-synced test, and its releases show
    // up only when a quota is next recounted.
    if (!rc.ok()) {
      base::LogWarning("quota controller unable to replenish {} due to {}, changes only accounted during full resync",
                       gk.String(), rc.status().message());
      continue;
    }
    auto inf = *rc;
    // Counting from a cache that is still filling would write too low a usage, so this informer's
    // test joins those the start is given.
    c->synced_.push_back([inf] { return inf->HasSynced(); });
  }
  return c;
}

ResourceQuotaController::~ResourceQuotaController() {
  queue_->ShutDown();
  missing_usage_queue_->ShutDown();
}

// Chooses the queue for a new quota, and for an updated one when UpdateQuota passes it on. An item
// that is not a quota is dropped.
void ResourceQuotaController::AddQuota(const cache::Item& obj) {
  auto key = cache::DeletionHandlingMetaNamespaceKeyFunc(obj);
  if (!key.ok()) {
    base::LogError("Couldn't get key for object {}: {}", obj.Describe(true), key.status().message());
    return;
  }
  const auto* q = QuotaOf(obj);
  if (!q) return;
  // Limits are compared by value, so 5 and 5000m count as equal. A new quota has an empty
  // status.hard and takes this branch as soon as its spec sets a limit.
  if (!quota::Equals(q->Spec.Hard, q->Status.Hard)) {
    missing_usage_queue_->Add(*key);
    return;
  }
  // A hard resource some evaluator computes but the status lacks: the quota
  // needs its usage before anything else.
  auto evaluators = options_.Registry ? options_.Registry->Evaluators() : decltype(options_.Registry->Evaluators()){};
  // With status.hard {pods: 5} and no usage, the pod evaluator matches "pods" and the key gets
  // priority. A resource no evaluator matches is passed over, because no sync could fill in its
  // usage and it would claim priority each time. Without a registry nothing matches and the key
  // goes to the primary queue.
  for (const auto& [name, _] : q->Status.Hard) {
    if (q->Status.Used.count(name)) continue;
    for (const auto& [gk, e] : evaluators) {
      if (!e->MatchingResources({name}).empty()) {
        missing_usage_queue_->Add(*key);
        return;
      }
    }
  }
  queue_->Add(*key);
}

void ResourceQuotaController::UpdateQuota(const cache::Item& old_obj, const cache::Item& new_obj) {
  const auto* o = QuotaOf(old_obj);
  const auto* n = QuotaOf(new_obj);
  // Status writes, including this controller's own, and resyncs come back as updates with the same
  // limits. Dropping them here keeps a sync from triggering the next one.
  if (o && n && quota::Equals(o->Spec.Hard, n->Spec.Hard)) return;
  AddQuota(new_obj);
}

void ResourceQuotaController::EnqueueResourceQuota(const cache::Item& obj) {
  // This key function accepts tombstones too, so a deletion learned of late still yields its key.
  auto key = cache::DeletionHandlingMetaNamespaceKeyFunc(obj);
  if (!key.ok()) {
    base::LogError("Couldn't get key for object {}: {}", obj.Describe(true), key.status().message());
    return;
  }
  queue_->Add(*key);
}

// The periodic pass reads the cache, not the server, and uses the primary queue so that it does
// not hold up quotas waiting for their first usage. If listing fails, nothing is queued in this
// round.
void ResourceQuotaController::EnqueueAll() {
  auto [quotas, err] = options_.QuotaLister.List(machinery::labels::Selector::Everything());
  if (err) {
    HandleError("unable to enqueue all - error listing resource quotas: " + err.Text());
    return;
  }
  for (const auto& q : quotas) {
    queue_->Add(q->ObjectMeta.Namespace + "/" + q->ObjectMeta.Name);
  }
  UNICORV_V(4)("Resource quota controller queued all resource quota for full calculation of usage");
}

void ResourceQuotaController::ReplenishQuota(const schema::GroupKind& gk, const std::string& ns) {
  if (!options_.Registry) return;
  auto evaluator = options_.Registry->Get(gk);
  if (!evaluator) return;
  auto [quotas, err] = options_.QuotaLister.ResourceQuotas(ns).List(machinery::labels::Selector::Everything());
  if (err) {
    HandleError(fmt::format("error checking to see if namespace {} has any ResourceQuota associated with it: {}", ns,
                            err.Text()));
    return;
  }
  for (const auto& q : quotas) {
    // Matching goes by status.hard, the limits already recorded. A quota whose spec is newer than
    // its status is not missed: AddQuota has queued it with priority.
    auto names = quota::ResourceNames(q->Status.Hard);
    if (!evaluator->MatchingResources({names.begin(), names.end()}).empty()) {
      queue_->Add(q->ObjectMeta.Namespace + "/" + q->ObjectMeta.Name);
    }
  }
}

// Serves both queues, so the key is taken from the queue passed in. The sync's error goes back to
// the helper as a status.
bool ResourceQuotaController::ProcessNext(workqueue::RateLimitingInterface& queue) {
  const bool more = controller::ProcessNextWorkItem(
      queue, [this](const std::string& key) { return SyncResourceQuotaFromKey(key); },
      [](const std::string&, const Error& err) { return err.ToStatus(); });
  if (!more) base::LogInfo("resource quota controller worker shutting down");
  return more;
}

Error ResourceQuotaController::SyncResourceQuotaFromKey(const std::string& key) {
  FinishedSyncingLog finished("resource quota", key);
  auto parts = cache::SplitMetaNamespaceKey(key);
  if (!parts.ok()) return Error(parts.status());
  auto [q, err] = options_.QuotaLister.ResourceQuotas(parts->ns).Get(parts->name);
  // Success, not an error: a deleted quota has no status left to update, and retrying its key
  // would achieve nothing.
  if (machinery::api::errors::IsNotFound(err)) {
    base::LogInfo("Resource quota has been deleted {}", key);
    return {};
  }
  if (err) {
    base::LogInfo("Unable to retrieve resource quota {} from store: {}", key, err.Text());
    queue_->Add(key);
    return err;
  }
  return SyncResourceQuota(*q);
}

Error ResourceQuotaController::SyncResourceQuota(const v1::ResourceQuota& q) {
  // Differing limits call for a write even when the usage turns out the same, because status.hard
  // has to follow the spec.
  bool dirty = !quota::Equals(q.Spec.Hard, q.Status.Hard);
  // An empty list stands for a missing one: the wire form omits both.
  dirty = dirty || q.Status.Hard.empty() || q.Status.Used.empty();
  quota::ResourceList used = q.Status.Used;
  const quota::ResourceList& hard = q.Spec.Hard;
  quota::ResourceList fresh;
  if (options_.Registry) {
    auto usage = quota::CalculateUsage(q.ObjectMeta.Namespace, q.Spec.Scopes, hard, *options_.Registry);
    // A failed count ends the sync before any write, so the previous usage stays in place instead
    // of a partial one.
    if (!usage.ok()) return Error(usage.status());
    fresh = *usage;
  }
  // Fresh values overwrite old ones, but a resource no evaluator computes keeps its recorded
  // usage. The mask then drops what is no longer limited: used {widgets: 2, gone: 1} with fresh
  // {pods: 2} and limits on pods and widgets gives {widgets: 2, pods: 2}.
  for (const auto& [name, value] : fresh) used[name] = value;
  used = quota::Mask(used, quota::ResourceNames(hard));
  dirty = dirty || !quota::Equals(used, q.Status.Used);
  if (!dirty) return {};
  // Built anew because q belongs to the shared cache and must not be changed. The spec stays
  // empty, as this is a status write, and the resource version ties the write to the revision the
  // usage was computed for.
  v1::ResourceQuota out;
  out.ObjectMeta.Name = q.ObjectMeta.Name;
  out.ObjectMeta.Namespace = q.ObjectMeta.Namespace;
  out.ObjectMeta.ResourceVersion = q.ObjectMeta.ResourceVersion;
  out.ObjectMeta.Labels = q.ObjectMeta.Labels;
  out.ObjectMeta.Annotations = q.ObjectMeta.Annotations;
  out.Status.Hard = hard;
  out.Status.Used = std::move(used);
  return options_.Writer->UpdateStatus(out);
}

// An unset resync period means a full pass every five minutes. The loops and the periodic task
// capture this, so the controller must stay alive until the workers have ended; Run ensures that
// by waiting.
std::shared_ptr<StartedWorkers> ResourceQuotaController::Start(int workers, std::stop_token stop) {
  const auto period = options_.ResyncPeriod ? options_.ResyncPeriod() : std::chrono::minutes(5);
  return StartWorkers({.starting = "Starting resource quota controller",
                       .shutting = "Shutting down resource quota controller",
                       .cache = "resource quota",
                       .workers = workers,
                       .synced = synced_,
                       .loops = {{queue_, [this] { return ProcessNext(*queue_); }},
                                 {missing_usage_queue_, [this] { return ProcessNext(*missing_usage_queue_); }}},
                       .every = {{[this] { EnqueueAll(); }, period}}},
                      stop);
}

void ResourceQuotaController::Run(int workers, std::stop_token stop) { Start(workers, stop)->Wait(); }

// Returns null for a kind outside the core group or the table, and for one the factory has no
// informer for; callers must check before calling the result.
quota::ListFunc InformerListFunc(client::informers::SharedInformerFactory& factory, const schema::GroupKind& gk) {
  static const std::map<std::string, std::string> kResources = {
      {"Pod", "pods"},       {"Service", "services"},         {"ReplicationController", "replicationcontrollers"},
      {"Secret", "secrets"}, {"ConfigMap", "configmaps"},     {"PersistentVolumeClaim", "persistentvolumeclaims"},
      {"ResourceQuota", "resourcequotas"}};
  // Registers the API types with the scheme, which the conversion in the returned function relies
  // on.
  api::install::InstallDefault();
  if (!gk.Group.empty()) return nullptr;
  auto it = kResources.find(gk.Kind);
  if (it == kResources.end()) return nullptr;
  auto generic = client::informers::ForResource(factory, {"", "v1", it->second});
  if (!generic.ok()) return nullptr;
  auto lister = generic->Lister();
  return [lister](const std::string& ns) -> base::Result<std::vector<quota::ObjectPtr>> {
    auto [objs, err] = lister.ByNamespace(ns).List(machinery::labels::Selector::Everything());
    if (err) return err.ToStatus();
    std::vector<quota::ObjectPtr> out;
    out.reserve(objs.size());
    for (const auto& o : objs) {
      // Cached objects are shared with other readers, so a copy is converted. One failed
      // conversion fails the whole list, since skipping the object would undercount the usage.
      auto internal = api::Scheme().ConvertToVersion(std::make_shared<machinery::runtime::Object>(*o),
                                                     machinery::runtime::GroupVersion("", machinery::runtime::kAPIVersionInternal));
      if (!internal.ok()) return internal.status();
      out.push_back(*internal);
    }
    return out;
  };
}

}  // namespace unicorv::pkg::controller::resourcequota
