/*
 * Keeps the cloud's load balancers in step with services of type LoadBalancer and with the nodes
 * fit to serve them. Informer handlers put service keys on a queue; workers take them through
 * SyncService, which creates, updates or deletes the balancer and persists its status, with
 * back-off on failure. Separately, NodeSyncLoop runs periodically and pushes a changed node set to
 * the balancers. Both paths meet in cache_, the last known state per service, guarded by mu_; the
 * lock is released before cloud calls. New must have set the balancer before either path runs.
 */
#include "pkg/controller/service/servicecontroller.h"
#include "pkg/controller/worker_runner.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <thread>

#include "base/log.h"
#include "base/stop.h"
#include "base/strings/quote.h"
#include "base/worker_pool.h"
#include "client/listers/lister.h"
#include "machinery/api/errors/errors.h"
#include "machinery/util/runtime/runtime.h"
#include "pkg/api/helper/helpers.h"

namespace unicorv::pkg::controller::service {

namespace {

namespace apierrors = ::unicorv::machinery::api::errors;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;
using namespace std::chrono_literals;

constexpr char kLoadBalancer[] = "LoadBalancer";
// Writes attempted for one status. Each failure that may pass is followed by a 5 s pause, so a
// persistent one holds the calling worker for about 25 s.
constexpr int kPersistRetries = 5;

bool WantsLoadBalancer(const v1::Service& s) { return s.Spec.Type == kLoadBalancer; }

// Wraps a text as an error of unknown kind. The kind of the underlying error is lost, so callers
// pass on separately whether a retry makes sense.
Error Fail(std::string text) { return Error(base::Status(base::Code::kUnknown, std::move(text))); }

// The balancer ports, or nothing when a balancer refuses mixed protocols.
std::optional<std::vector<v1::ServicePort>> PortsForLB(const v1::Service& s) {
  if (!WantsLoadBalancer(s)) return s.Spec.Ports;
  std::string protocol;
  for (const auto& p : s.Spec.Ports) {
    // The first port sets the protocol the rest must share: TCP, TCP passes, while TCP, UDP yields
    // nothing.
    if (protocol.empty()) {
      protocol = p.Protocol;
    } else if (p.Protocol != protocol) {
      return std::nullopt;
    }
  }
  return s.Spec.Ports;
}

// Position by position, in name, protocol, port and node port; the target
// port does not matter to a balancer.
bool PortSlicesEqualForLB(const std::vector<v1::ServicePort>& x, const std::vector<v1::ServicePort>& y) {
  // Order counts: the same two ports listed the other way round are reported as different.
  if (x.size() != y.size()) return false;
  for (size_t i = 0; i < x.size(); ++i) {
    const auto &p = x[i], &q = y[i];
    if (p.Name != q.Name || p.Protocol != q.Protocol || p.Port != q.Port || p.NodePort != q.NodePort) return false;
  }
  return true;
}

bool PortsEqualForLB(const v1::Service& a, const v1::Service& b) {
  auto x = PortsForLB(a), y = PortsForLB(b);
  // A service with mixed protocols equals nothing, not even itself, so NeedsUpdate answers true
  // for it whenever the earlier checks have not already decided.
  return x && y && PortSlicesEqualForLB(*x, *y);
}

std::vector<std::string> NodeNames(const std::vector<v1::Node>& nodes) {
  std::vector<std::string> out;
  for (const auto& n : nodes) out.push_back(n.ObjectMeta.Name);
  // Sorted so that NodeSyncLoop can compare two sets with ==, whatever order the lister returned
  // them in.
  std::sort(out.begin(), out.end());
  return out;
}

// Writes a service's status through the clientset and keeps only the error of the answer, as
// PersistUpdate needs nothing else.
class ClientsetStatus final : public ServiceStatusWriter {
 public:
  explicit ClientsetStatus(std::shared_ptr<client::corvane::Clientset> cs) : cs_(std::move(cs)) {}
  Error UpdateStatus(const v1::Service& s) override {
    return cs_->CoreV1()->Services(s.ObjectMeta.Namespace).UpdateStatus(s).second;
  }

 private:
  std::shared_ptr<client::corvane::Clientset> cs_;
};

void Record(client::tools::record::EventRecorder* events, const v1::Service& s, const std::string& type,
            const std::string& reason, const std::string& message) {
  // A controller without a recorder drops its events silently, which spares callers the check.
  if (events) events->Event(machinery::runtime::Object::From(s), type, reason, message);
}

}  // namespace

std::shared_ptr<ServiceStatusWriter> NewServiceStatusWriter(std::shared_ptr<client::corvane::Clientset> cs) {
  return std::make_shared<ClientsetStatus>(std::move(cs));
}

// Tells whether a change matters to the balancer. The checks run in turn and the first difference
// returns, so a change to several fields records at most one event, about the first of them. Port,
// affinity and annotation changes record none.
bool NeedsUpdate(const v1::Service& o, const v1::Service& n, client::tools::record::EventRecorder* events) {
  const bool ow = WantsLoadBalancer(o), nw = WantsLoadBalancer(n);
  // Two states that both need no balancer are equal here, whatever else differs between them.
  if (!ow && !nw) return false;
  // Covers the change away from LoadBalancer as well: the sync it triggers is what removes the old
  // balancer.
  if (ow != nw) {
    Record(events, n, "Normal", "Type", fmt::format("{} -> {}", o.Spec.Type, n.Spec.Type));
    return true;
  }
  if (nw && o.Spec.LoadBalancerSourceRanges != n.Spec.LoadBalancerSourceRanges) {
    Record(events, n, "Normal", "LoadBalancerSourceRanges",
           fmt::format("[{}] -> [{}]", fmt::join(o.Spec.LoadBalancerSourceRanges, " "),
                       fmt::join(n.Spec.LoadBalancerSourceRanges, " ")));
    return true;
  }
  if (!PortsEqualForLB(o, n)) return true;
  if (o.Spec.SessionAffinity != n.Spec.SessionAffinity) return true;
  if (o.Spec.LoadBalancerIP != n.Spec.LoadBalancerIP) {
    Record(events, n, "Normal", "LoadbalancerIP", fmt::format("{} -> {}", o.Spec.LoadBalancerIP, n.Spec.LoadBalancerIP));
    return true;
  }
  if (o.Spec.ExternalIPs.size() != n.Spec.ExternalIPs.size()) {
    Record(events, n, "Normal", "ExternalIP",
           fmt::format("Count: {} -> {}", o.Spec.ExternalIPs.size(), n.Spec.ExternalIPs.size()));
    return true;
  }
  // The sizes are equal from here on, so one index serves both lists. The comparison goes by
  // position, and a reordering counts as a change.
  for (size_t i = 0; i < o.Spec.ExternalIPs.size(); ++i) {
    if (o.Spec.ExternalIPs[i] != n.Spec.ExternalIPs[i]) {
      Record(events, n, "Normal", "ExternalIP", fmt::format("Added: {}", n.Spec.ExternalIPs[i]));
      return true;
    }
  }
  if (o.ObjectMeta.Annotations != n.ObjectMeta.Annotations) return true;
  // A different UID under the same key means the service was deleted and created anew, with the
  // two seen as a single update.
  if (o.ObjectMeta.UID != n.ObjectMeta.UID) {
    Record(events, n, "Normal", "UID", fmt::format("{} -> {}", o.ObjectMeta.UID, n.ObjectMeta.UID));
    return true;
  }
  if (o.Spec.ExternalTrafficPolicy != n.Spec.ExternalTrafficPolicy) {
    Record(events, n, "Normal", "ExternalTrafficPolicy",
           fmt::format("{} -> {}", o.Spec.ExternalTrafficPolicy, n.Spec.ExternalTrafficPolicy));
    return true;
  }
  if (o.Spec.HealthCheckNodePort != n.Spec.HealthCheckNodePort) {
    Record(events, n, "Normal", "HealthCheckNodePort",
           fmt::format("{} -> {}", o.Spec.HealthCheckNodePort, n.Spec.HealthCheckNodePort));
    return true;
  }
  return false;
}

// Picks the nodes a balancer may send traffic to: schedulable, not labelled as master and not
// known to be unready. A node that has not reported a condition yet is left out.
bool IsEligibleNode(const v1::Node& node) {
  if (node.Spec.Unschedulable) return false;
  if (node.ObjectMeta.Labels.count("node-role.corvane.internal/master")) return false;
  if (node.Status.Conditions.empty()) return false;
  for (const auto& c : node.Status.Conditions) {
    // Anything but "True" excludes the node, so "Unknown" counts the same as "False".
    if (c.Type == "Ready" && c.Status != "True") {
      UNICORV_V(4)("Ignoring node {} with {} condition status {}", node.ObjectMeta.Name, c.Type, c.Status);
      return false;
    }
  }
  return true;
}

// Advances the back-off and returns it. Starting from zero, the doubling gives zero and the lower
// bound lifts it to kMinRetryDelay; the next failure gives twice that, and so on until it stays at
// kMaxRetryDelay. Callers hold mu_, as the delay is shared with RetryDelay.
base::clock::Duration ServiceController::Cached::NextRetryDelay() {
  last_retry_delay *= 2;
  if (last_retry_delay < kMinRetryDelay) last_retry_delay = kMinRetryDelay;
  if (last_retry_delay > kMaxRetryDelay) last_retry_delay = kMaxRetryDelay;
  return last_retry_delay;
}

// Leaves balancer_ unset; Init supplies it, which is why controllers are made through New.
ServiceController::ServiceController(client::listers::core::v1::ServiceLister services,
                                     client::listers::core::v1::NodeLister nodes, std::string cluster_name, Deps deps)
    : status_(std::move(deps.status)),
      events_(std::move(deps.events)),
      clock_(deps.clock ? deps.clock : &base::clock::RealClock::Get()),
      cluster_name_(std::move(cluster_name)),
      services_(std::move(services)),
      nodes_(std::move(nodes)),
      queue_(client::util::workqueue::NewNamedDelayingQueue("service")) {}

base::Result<std::shared_ptr<ServiceController>> ServiceController::New(
    std::shared_ptr<cache::SharedIndexInformer> svc_informer, client::listers::core::v1::ServiceLister services,
    std::shared_ptr<cache::SharedIndexInformer> node_informer, client::listers::core::v1::NodeLister nodes,
    std::string cluster_name, Deps deps) {
  // Read out before `deps` is moved into the constructor call below.
  auto* cloud = deps.cloud;
  auto c = std::make_shared<ServiceController>(std::move(services), std::move(nodes), std::move(cluster_name),
                                               std::move(deps));
  // Without a balancer nothing would drain the queue: fail before any
  // handler is registered, so a refused controller leaves nothing behind.
  if (auto st = c->Init(cloud); !st.ok()) return st;
  // The informer keeps the handlers, so a strong pointer in them would keep the controller alive
  // for as long as the informer. With a weak one, events arriving after its end are ignored.
  std::weak_ptr<ServiceController> weak = c;
  auto h = std::make_shared<cache::ResourceEventHandlerFuncs>();
  h->AddFunc = [weak](const cache::Item& o) {
    if (auto self = weak.lock()) self->EnqueueService(o);
  };
  h->UpdateFunc = [weak](const cache::Item& o, const cache::Item& n) {
    auto self = weak.lock();
    if (!self) return;
    // An item may carry no object, or one that is not a service; the update is then skipped.
    const auto* oref = o.object_ref();
    const auto* nref = n.object_ref();
    auto os = oref ? client::listers::As<v1::Service>(*oref) : nullptr;
    auto ns = nref ? client::listers::As<v1::Service>(*nref) : nullptr;
    // The status is not among the compared fields, so the controller's own status write does not
    // bring the service back here, and neither does a resync that delivers an unchanged object.
    if (os && ns && NeedsUpdate(*os, *ns, self->events_.get())) self->EnqueueService(n);
  };
  // Adding and deleting both just queue the key. SyncService finds out which it was by looking the
  // service up.
  h->DeleteFunc = h->AddFunc;
  // Without an informer nothing is queued by events and the matching sync check stays empty; Start
  // leaves such a check out.
  if (svc_informer) {
    svc_informer->AddEventHandlerWithResyncPeriod(h, 30s);
    c->services_synced_ = [svc_informer] { return svc_informer->HasSynced(); };
  }
  if (node_informer) c->nodes_synced_ = [node_informer] { return node_informer->HasSynced(); };
  return c;
}

// Must succeed before a sync, since balancer_ is used without a null check later on. The pointer
// comes from the cloud, which therefore has to outlive the controller.
base::Status ServiceController::Init(cloudprovider::Interface* cloud) {
  if (cloud == nullptr) {
    return base::FailedPrecondition("WARNING: no cloud provider provided, services of type LoadBalancer will fail.");
  }
  balancer_ = cloud->GetLoadBalancer();
  if (balancer_ == nullptr) return base::FailedPrecondition("the cloud provider does not support external load balancers.");
  return base::OkStatus();
}

ServiceController::~ServiceController() { queue_->ShutDown(); }

// Separates two cases: no value means the service is not cached, while zero means it is cached
// with no back-off pending.
std::optional<base::clock::Duration> ServiceController::RetryDelay(const std::string& key) {
  base::MutexLock l(mu_);
  auto it = cache_.find(key);
  if (it == cache_.end()) return std::nullopt;
  return it->second->last_retry_delay;
}

// The result is shared, so a caller may go on using the entry after a deletion has erased it from
// the map. A new entry has a null state until ProcessServiceUpdate stores one.
std::shared_ptr<ServiceController::Cached> ServiceController::GetOrCreate(const std::string& key) {
  base::MutexLock l(mu_);
  auto& slot = cache_[key];
  if (!slot) slot = std::make_shared<Cached>();
  return slot;
}

// Takes a snapshot under the lock, so that the slow balancer updates can then work through it
// without holding mu_. States may be null.
std::vector<ServiceRef> ServiceController::AllServices() {
  base::MutexLock l(mu_);
  std::vector<ServiceRef> out;
  out.reserve(cache_.size());
  for (const auto& [k, e] : cache_) out.push_back(e->state);
  return out;
}

// Queues the key and not the object, so the worker reads the newest state from the lister. The key
// function also accepts the marker an informer delivers for a deletion it missed.
void ServiceController::EnqueueService(const cache::Item& obj) {
  auto key = cache::DeletionHandlingMetaNamespaceKeyFunc(obj);
  if (!key.ok()) {
    base::LogError("Couldn't get key for object {}: {}", obj.Describe(), key.status().message());
    return;
  }
  queue_->Add(*key);
}

void ServiceController::Event(const v1::Service& s, const std::string& type, const std::string& reason,
                              const std::string& message) {
  Record(events_.get(), s, type, reason, message);
}

// Starts the queue workers and the periodic node sync once the caches have filled. The loops
// capture a plain `this`, so the controller must stay alive until they have ended.
std::shared_ptr<StartedWorkers> ServiceController::Start(std::stop_token stop, int workers) {
  std::vector<std::function<bool()>> checks;
  // Calling an empty std::function would throw, so only checks that were set go in.
  if (services_synced_) checks.push_back(services_synced_);
  if (nodes_synced_) checks.push_back(nodes_synced_);
  // A failed sync is logged, not requeued here: SyncService schedules its own retry.
  return StartWorkers({.starting = "Starting service controller",
                       .shutting = "Shutting down service controller",
                       .cache = "service",
                       .workers = workers,
                       .synced = std::move(checks),
                       .loops = {{queue_,
                                  [this] {
                                    auto key = queue_->Get();
                                    // No key means the queue has been shut down; false ends this
                                    // worker's loop.
                                    if (!key) return false;
                                    if (Error err = SyncService(*key)) {
                                      base::LogError("Error syncing service: {}", err.Text());
                                    }
                                    // Done is due for each key taken, after a failed sync too,
                                    // because the queue treats the key as being processed until
                                    // then.
                                    queue_->Done(*key);
                                    return true;
                                  }}},
                       .every = {{[this] {
                                    // May wait on the cloud's load balancers.
                                    base::WorkerPool::Blocking blocking;
                                    NodeSyncLoop();
                                  },
                                  100s}}},
                      stop);
}

void ServiceController::Run(std::stop_token stop, int workers) { Start(stop, workers)->Wait(); }

// Handles one key: the lister decides between update and deletion, and the delay that comes back
// decides between retrying and dropping. An error is returned only for a bad key or a failed
// lookup; processing errors are dealt with here.
Error ServiceController::SyncService(const std::string& key) {
  FinishedSyncingLog finished("service", key, clock_);
  auto nn = cache::SplitMetaNamespaceKey(key);
  // Not queued again, as a key that cannot be split would fail the same way next time.
  if (!nn.ok()) return Error(nn.status());
  auto [svc, err] = services_.Services(nn->ns).Get(nn->name);
  std::pair<Error, base::clock::Duration> result;
  // The lister no longer has the object, so the deletion works from the state kept in cache_.
  if (apierrors::IsNotFound(err)) {
    base::LogInfo("Service has been deleted {}", key);
    result = ProcessServiceDeletion(key);
  } else if (err) {
    base::LogInfo("Unable to retrieve service {} from store: {}", key, err.Text());
    // Queued again without a delay, because the failure lies in reading the store and not in the
    // cloud; the service's back-off stays as it was.
    queue_->Add(key);
    return err;
  } else {
    result = ProcessServiceUpdate(GetOrCreate(key), svc, key);
  }
  auto [perr, delay] = result;
  // A delay above zero is the sign to retry. An error with a zero delay is reported once and the
  // key is dropped until another event queues it.
  if (delay > base::clock::Duration(0)) {
    base::LogError("Failed to process service. Retrying in {}: {}",
                   metav1::Duration{std::chrono::duration_cast<std::chrono::nanoseconds>(delay).count()}.String(),
                   perr.Text());
    queue_->AddAfter(key, delay);
  } else if (perr) {
    machinery::util::runtime::HandleError(
        base::Status(base::Code::kUnknown, "Failed to process service. Not retrying: " + perr.Text()));
  }
  // Empty even after a processing error, as that has been logged above and the worker would log it
  // a second time.
  return {};
}

// Brings the balancer in line with the service and returns the error with the delay before the
// next try, zero meaning none.
std::pair<Error, base::clock::Duration> ServiceController::ProcessServiceUpdate(const std::shared_ptr<Cached>& entry,
                                                                                const ServiceRef& svc,
                                                                                const std::string& key) {
  {
    base::MutexLock l(mu_);
    // Stored before the cloud is called, so that a deletion following a failed creation still
    // finds the service and can clean up what was half made.
    entry->state = svc;
  }
  auto [err, retry] = CreateLoadBalancerIfNeeded(key, *svc);
  if (err) {
    Event(*svc, "Warning", "CreatingLoadBalancerFailed",
          std::string("Error creating load balancer") + (retry ? " (will retry): " : " (will not retry): ") + err.Text());
    // The back-off is left untouched here, since no retry is going to use it.
    if (!retry) return {err, base::clock::Duration(0)};
    base::MutexLock l(mu_);
    return {err, entry->NextRetryDelay()};
  }
  base::MutexLock l(mu_);
  // Puts the entry back in case it was erased while the lock was released for the cloud call.
  cache_[key] = entry;
  // A success ends the back-off, so a later failure starts again at kMinRetryDelay.
  entry->last_retry_delay = base::clock::Duration(0);
  return {{}, base::clock::Duration(0)};
}

// Deletes the balancer of a service that has left the lister, using the last state seen. The entry
// and state are copied out under the lock and the cloud is called without it.
std::pair<Error, base::clock::Duration> ServiceController::ProcessServiceDeletion(const std::string& key) {
  std::shared_ptr<Cached> entry;
  ServiceRef state;
  {
    base::MutexLock l(mu_);
    auto it = cache_.find(key);
    if (it == cache_.end()) {
      // Nothing is known to clean up from, so the zero delay makes SyncService report this without
      // a retry.
      return {Fail(fmt::format("Service {} not in cache even though the watcher thought it was. Ignoring the deletion.",
                               key)),
              base::clock::Duration(0)};
    }
    entry = it->second;
    state = entry->state;
  }
  // A service that was not of type LoadBalancer when last seen needs no cloud call.
  if (!state || !WantsLoadBalancer(*state)) return {{}, base::clock::Duration(0)};
  Event(*state, "Normal", "DeletingLoadBalancer", "Deleting load balancer");
  if (auto st = balancer_->EnsureLoadBalancerDeleted(cluster_name_, *state); !st.ok()) {
    Event(*state, "Warning", "DeletingLoadBalancerFailed", "Error deleting load balancer (will retry): " + st.message());
    base::MutexLock l(mu_);
    // The entry stays in the cache, as the retry needs its state to repeat the call.
    return {Error(st), entry->NextRetryDelay()};
  }
  Event(*state, "Normal", "DeletedLoadBalancer", "Deleted load balancer");
  base::MutexLock l(mu_);
  // Erased only once the cloud has confirmed; doing it earlier would leave a failed deletion
  // nothing to retry with.
  cache_.erase(key);
  entry->last_retry_delay = base::clock::Duration(0);
  return {{}, base::clock::Duration(0)};
}

// Copies the nodes out of the lister's shared objects, because the balancer interface takes them
// by value. An empty list without an error is a valid answer.
std::pair<std::vector<v1::Node>, Error> ServiceController::EligibleNodes() {
  auto [nodes, err] = nodes_.ListWithPredicate([](const v1::Node& n) { return IsEligibleNode(n); });
  if (err) return {{}, err};
  std::vector<v1::Node> out;
  for (const auto& n : nodes) out.push_back(*n);
  return {out, {}};
}

base::Result<v1::LoadBalancerStatus> ServiceController::CreateLoadBalancer(const v1::Service& svc) {
  auto [nodes, err] = EligibleNodes();
  // A failed listing stops here; passing its empty list on would ask the cloud for a balancer with
  // no nodes behind it.
  if (err) return err.ToStatus();
  return balancer_->EnsureLoadBalancer(cluster_name_, svc, nodes);
}

// Creates or removes the balancer as the service's type asks, then persists the resulting status
// if it changed. The flag says whether a retry makes sense and has meaning only together with an
// error.
std::pair<Error, bool> ServiceController::CreateLoadBalancerIfNeeded(const std::string& key, const v1::Service& svc) {
  const auto previous = api::helper::LoadBalancerStatusDeepCopy(svc.Status.LoadBalancer);
  // Stays empty for a service that needs no balancer, so the comparison below sees a leftover
  // status as a change and the write clears it.
  v1::LoadBalancerStatus next;
  if (WantsLoadBalancer(svc)) {
    UNICORV_V(2)("Ensuring LB for service {}", key);
    Event(svc, "Normal", "CreatingLoadBalancer", "Creating load balancer");
    auto status = CreateLoadBalancer(svc);
    if (!status.ok()) {
      return {Fail(fmt::format("Failed to create load balancer for service {}: {}", key, status.status().message())),
              true};
    }
    Event(svc, "Normal", "CreatedLoadBalancer", "Created load balancer");
    next = *status;
  } else {
    // Asked for each service without the LoadBalancer type, as the service alone does not tell
    // whether it had a balancer before. A failed lookup is retried, since one might still exist.
    auto found = balancer_->GetLoadBalancer(cluster_name_, svc);
    if (!found.ok()) return {Fail(fmt::format("Error getting LB for service {}: {}", key, found.status().message())), true};
    if (found->exists) {
      base::LogInfo("Deleting existing load balancer for service {} that no longer needs a load balancer.", key);
      Event(svc, "Normal", "DeletingLoadBalancer", "Deleting load balancer");
      if (auto st = balancer_->EnsureLoadBalancerDeleted(cluster_name_, svc); !st.ok()) return {Error(st), true};
      Event(svc, "Normal", "DeletedLoadBalancer", "Deleted load balancer");
    }
  }
  // Spares an API write when a sync found nothing new, for example the first sync of a service
  // whose balancer was already recorded.
  if (api::helper::LoadBalancerStatusEqual(previous, next)) {
    UNICORV_V(2)("Not persisting unchanged LoadBalancerStatus for service {} to registry.", key);
    return {{}, false};
  }
  // The service is shared with the lister's cache and must not be changed in place.
  v1::Service copy = svc;
  copy.Status.LoadBalancer = next;
  if (Error e = PersistUpdate(copy)) {
    // No retry through the queue: PersistUpdate has either used up its own tries or met a
    // conflict.
    return {Fail("Failed to persist updated status to apiserver, even after retries. Giving up: " + e.Text()), false};
  }
  return {{}, false};
}

// Writes the status and sorts failures into three kinds: a vanished service counts as done, a
// conflict ends at once with an error, and others are tried again.
Error ServiceController::PersistUpdate(const v1::Service& svc) {
  Error err;
  for (int i = 0; i < kPersistRetries; ++i) {
    err = status_->UpdateStatus(svc);
    if (!err) return {};
    if (apierrors::IsNotFound(err)) {
      base::LogInfo("Not persisting update to service '{}/{}' that no longer exists: {}", svc.ObjectMeta.Namespace,
                    svc.ObjectMeta.Name, err.Text());
      // With the service gone there is no status left to keep, so this is a success and its
      // deletion is handled under its own key.
      return {};
    }
    // The write was built from an outdated object, so repeating it would be refused again.
    if (apierrors::IsConflict(err)) {
      return Fail(fmt::format("Not persisting update to service '{}/{}' that has been changed since we received it: {}",
                              svc.ObjectMeta.Namespace, svc.ObjectMeta.Name, err.Text()));
    }
    base::LogWarning("Failed to persist updated LoadBalancerStatus to service '{}/{}' after creating its load balancer: {}",
                     svc.ObjectMeta.Namespace, svc.ObjectMeta.Name, err.Text());
    // Sleeps on the worker itself, which takes no other key meanwhile.
    clock_->Sleep(5s);
  }
  return err;
}

// Pushes the eligible nodes to the balancers when the set has changed, and otherwise repeats just
// the updates that failed before. known_hosts_ and services_to_update_ are used without mu_, so
// this must not run twice at the same time.
void ServiceController::NodeSyncLoop() {
  auto [nodes, err] = EligibleNodes();
  if (err) {
    base::LogError("Failed to retrieve current set of nodes from node lister: {}", err.Text());
    return;
  }
  auto names = NodeNames(nodes);
  if (names == known_hosts_) {
    // With no failures left over, the list is empty and a quiet round makes no cloud call. Updates
    // that fail again stay on the list for the next round.
    services_to_update_ = UpdateLoadBalancerHosts(services_to_update_, nodes);
    return;
  }
  base::LogInfo("Detected change in list of current cluster nodes. New node set: [{}]", fmt::join(names, " "));
  const std::vector<ServiceRef> all = AllServices();
  // Replaces the leftover list instead of adding to it: the full set covers the services still
  // cached, and those deleted since drop out.
  services_to_update_ = UpdateLoadBalancerHosts(all, nodes);
  base::LogInfo("Successfully updated {} out of {} load balancers to direct traffic to the updated set of nodes",
                all.size() - services_to_update_.size(), all.size());
  // Recorded even if some updates failed. Those are in services_to_update_, so the next round
  // retries them alone and not the whole set.
  known_hosts_ = std::move(names);
}

// Returns the services whose update failed, in their given order. One failure does not keep the
// rest from being updated.
std::vector<ServiceRef> ServiceController::UpdateLoadBalancerHosts(const std::vector<ServiceRef>& services,
                                                                  const std::vector<v1::Node>& nodes) {
  std::vector<ServiceRef> retry;
  for (const auto& s : services) {
    // An entry just made by GetOrCreate has no state yet; its own sync will pass the current
    // nodes.
    if (!s) continue;
    if (auto st = LockedUpdateLoadBalancerHosts(*s, nodes); !st.ok()) {
      base::LogError("External error while updating load balancer: {}.", st.message());
      retry.push_back(s);
    }
  }
  return retry;
}

base::Status ServiceController::LockedUpdateLoadBalancerHosts(const v1::Service& svc,
                                                              const std::vector<v1::Node>& nodes) {
  // Counts as success, so a service that needs no balancer does not end up on the retry list.
  if (!WantsLoadBalancer(svc)) return base::OkStatus();
  auto st = balancer_->UpdateLoadBalancer(cluster_name_, svc, nodes);
  if (st.ok()) {
    Event(svc, "Normal", "UpdatedLoadBalancer", "Updated load balancer with new hosts");
    return st;
  }
  // The update failed, so ask whether there is a balancer at all. If there is none, nothing needs
  // the new nodes and the failure is dropped; creating one is the service sync's task.
  auto found = balancer_->GetLoadBalancer(cluster_name_, svc);
  if (!found.ok()) {
    // A failed lookup leaves the question open, so the code goes on to treat the update as failed
    // and has it retried.
    base::LogError("External error while checking if load balancer {} exists: name, {}",
                   base::strings::Quote(cloudprovider::GetLoadBalancerName(svc)), found.status().message());
  } else if (!found->exists) {
    return base::OkStatus();
  }
  Event(svc, "Warning", "LoadBalancerUpdateFailed",
        fmt::format("Error updating load balancer with new hosts [{}]: {}", fmt::join(NodeNames(nodes), " "),
                    st.message()));
  // Returns the update's own error, not that of the lookup, and thereby puts the service on the
  // retry list.
  return st;
}

}  // namespace unicorv::pkg::controller::service
