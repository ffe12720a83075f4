/*
 * Keeps the Endpoints object of a service in line with the pods its selector matches. Service and
 * pod events are turned into service keys on one queue, and workers hand each key to SyncService,
 * which rebuilds the whole object from the listers, compares it with the one on the API server and
 * writes only a difference. Since a sync starts from scratch, an event only has to name the
 * service, and repeated or reordered events do no harm. A single pass at start also queues the
 * existing Endpoints, to catch those whose service vanished unobserved.
 */
#include "pkg/controller/endpoint/endpoints_controller.h"

#include <fmt/format.h>

#include <thread>

#include "base/clock/clock.h"
#include "base/log.h"
#include "base/stop.h"
#include "base/strings/quote.h"
#include "client/listers/lister.h"
#include "client/util/workqueue/rate_limiter.h"
#include "machinery/api/errors/errors.h"
#include "machinery/util/runtime/runtime.h"
#include "pkg/api/helper/helpers.h"
#include "pkg/controller/rate_limiter_metric.h"
#include "pkg/controller/worker_runner.h"
#include "pkg/controller/event_items.h"

namespace unicorv::pkg::controller::endpoint {

namespace {

namespace apierrors = ::unicorv::machinery::api::errors;
using namespace std::chrono_literals;

// Bounds how long a missed pod change can leave Endpoints out of date. The log line in DeletePod
// quotes this period, so change both together.
constexpr auto kServiceResync = 30s;

// The accepted spellings of a boolean annotation.
base::Result<bool> ParseBoolText(const std::string& v) {
  // Matched exactly, case included: "True" is accepted, while "tRUE" and "yes" are errors.
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (v == t) return true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (v == f) return false;
  }
  return base::InvalidArgument(fmt::format("invalid boolean value {}", base::strings::Quote(v)));
}

// An absent or unreadable annotation counts as false. The unreadable one is reported, but does not
// fail the sync, as a retry would only read the same text.
bool TolerateUnready(const v1::Service& s) {
  const auto& a = s.ObjectMeta.Annotations;
  auto it = a.find(kTolerateUnreadyEndpointsAnnotation);
  if (it == a.end()) return false;
  auto b = ParseBoolText(it->second);
  if (!b.ok()) {
    HandleError(fmt::format("Failed to parse annotation {}: {}", kTolerateUnreadyEndpointsAnnotation,
                            b.status().message()));
    return false;
  }
  return *b;
}

// Passes calls on to the clientset. Create and Update take the namespace from the object itself,
// so the caller must have set it.
class ClientsetEndpoints final : public EndpointsClient {
 public:
  explicit ClientsetEndpoints(std::shared_ptr<client::corvane::Clientset> cs) : cs_(std::move(cs)) {}
  std::pair<v1::Endpoints, Error> Get(const std::string& ns, const std::string& name) override {
    return cs_->CoreV1()->Endpoints(ns).Get(name, {});
  }
  std::pair<v1::Endpoints, Error> Create(const v1::Endpoints& e) override {
    return cs_->CoreV1()->Endpoints(e.ObjectMeta.Namespace).Create(e);
  }
  std::pair<v1::Endpoints, Error> Update(const v1::Endpoints& e) override {
    return cs_->CoreV1()->Endpoints(e.ObjectMeta.Namespace).Update(e);
  }
  Error Delete(const std::string& ns, const std::string& name) override {
    return cs_->CoreV1()->Endpoints(ns).Delete(name, nullptr);
  }
  std::pair<std::vector<v1::Endpoints>, Error> ListAll() override {
    // The empty namespace means all namespaces. The items are returned even beside an error, so
    // callers check the error first.
    auto [list, err] = cs_->CoreV1()->Endpoints("").List({});
    return {std::move(list.Items), err};
  }

 private:
  std::shared_ptr<client::corvane::Clientset> cs_;
};

}  // namespace

std::shared_ptr<EndpointsClient> NewEndpointsClient(std::shared_ptr<client::corvane::Clientset> cs) {
  return std::make_shared<ClientsetEndpoints>(std::move(cs));
}

// Registers no handlers and leaves the two synced checks unset; New does both, so a controller
// that is to be started has to come from there.
EndpointController::EndpointController(client::listers::core::v1::PodLister pods,
                                       client::listers::core::v1::ServiceLister services,
                                       std::shared_ptr<EndpointsClient> endpoints)
    : endpoints_(std::move(endpoints)),
      services_(std::move(services)),
      pods_(std::move(pods)),
      queue_(client::util::workqueue::NewNamedRateLimitingQueue(
          client::util::workqueue::DefaultControllerRateLimiter(), "endpoint")) {}

std::shared_ptr<EndpointController> EndpointController::New(
    std::shared_ptr<cache::SharedIndexInformer> pod_informer, client::listers::core::v1::PodLister pods,
    std::shared_ptr<cache::SharedIndexInformer> service_informer, client::listers::core::v1::ServiceLister services,
    std::shared_ptr<client::corvane::Clientset> client, std::shared_ptr<EndpointsClient> endpoints) {
  if (client) RegisterRateLimiterMetric("endpoint_controller", client.get());
  // The client is the fallback for a missing `endpoints`, so at least one of the two must be
  // given.
  if (!endpoints) endpoints = NewEndpointsClient(client);
  auto c = std::make_shared<EndpointController>(std::move(pods), std::move(services), std::move(endpoints));
  // The informers keep these handlers and may outlive the controller. A strong pointer here would
  // keep the controller alive through them, and its destructor would not run to shut the queue.
  std::weak_ptr<EndpointController> weak = c;
  auto with = [weak](auto f) {
    return [weak, f](auto&&... args) {
      // The lock holds the controller for the length of the call; once it is gone, events are
      // dropped.
      if (auto self = weak.lock()) ((*self).*f)(args...);
    };
  };
  auto sh = std::make_shared<cache::ResourceEventHandlerFuncs>();
  sh->AddFunc = with(&EndpointController::EnqueueService);
  // Every update, the resync's included, queues the service again.
  sh->UpdateFunc = [weak](const cache::Item&, const cache::Item& n) {
    // Unlike UpdatePod this does not compare versions: an unchanged service coming round again is
    // what triggers the periodic rebuild.
    if (auto self = weak.lock()) self->EnqueueService(n);
  };
  sh->DeleteFunc = with(&EndpointController::EnqueueService);
  service_informer->AddEventHandlerWithResyncPeriod(sh, kServiceResync);
  // A strong pointer does no harm in this direction, since the informer refers back to the
  // controller only weakly.
  c->services_synced_ = [service_informer] { return service_informer->HasSynced(); };
  auto ph = std::make_shared<cache::ResourceEventHandlerFuncs>();
  ph->AddFunc = with(&EndpointController::AddPod);
  ph->UpdateFunc = with(&EndpointController::UpdatePod);
  ph->DeleteFunc = with(&EndpointController::DeletePod);
  // Needs no resync period of its own: UpdatePod would drop the repeats, and the service resync
  // already covers the pods.
  pod_informer->AddEventHandler(ph);
  c->pods_synced_ = [pod_informer] { return pod_informer->HasSynced(); };
  return c;
}

// Wakes a worker that is blocked waiting for a key.
EndpointController::~EndpointController() { queue_->ShutDown(); }

// Serves adds, updates and deletes alike, because the sync asks the lister whether the service
// still exists.
void EndpointController::EnqueueService(const cache::Item& obj) {
  controller::EnqueueKey(*queue_, obj, controller::KeyLineForm::kFields);
}

// Finds the keys, as "ns/name", of the services that select the pod in the state passed in. An
// older copy of a pod therefore gives the services it used to belong to.
std::pair<std::set<std::string>, Error> EndpointController::PodServiceMemberships(const v1::Pod& pod) {
  std::set<std::string> out;
  auto [services, err] = services_.GetPodServices(pod);
  // A lister failure means no memberships; the service resync makes up.
  if (err) return {out, {}};
  for (const auto& s : services) out.insert(s->ObjectMeta.Namespace + "/" + s->ObjectMeta.Name);
  return {out, {}};
}

void EndpointController::AddPod(const cache::Item& obj) {
  auto pod = ObjectOf<v1::Pod>(obj);
  if (!pod) return;
  auto [keys, err] = PodServiceMemberships(*pod);
  if (err) {
    HandleError(fmt::format("Unable to get pod {}/{}'s service memberships: {}", pod->ObjectMeta.Namespace,
                            pod->ObjectMeta.Name, err.Text()));
    return;
  }
  // The queue holds a waiting key once, so many pods of one service arriving together can share a
  // single sync.
  for (const auto& k : keys) queue_->Add(k);
}

void EndpointController::UpdatePod(const cache::Item& old_obj, const cache::Item& new_obj) {
  auto cur = ObjectOf<v1::Pod>(new_obj);
  auto old = ObjectOf<v1::Pod>(old_obj);
  if (!cur || !old) return;
  // The same version means a resync, not a change.
  if (cur->ObjectMeta.ResourceVersion == old->ObjectMeta.ResourceVersion) return;
  auto [keys, err] = PodServiceMemberships(*cur);
  if (err) {
    HandleError(fmt::format("Unable to get pod {}/{}'s service memberships: {}", cur->ObjectMeta.Namespace,
                            cur->ObjectMeta.Name, err.Text()));
    return;
  }
  // Labels decide which services select the pod, and the other two fields decide the hostname
  // published in its address. If the labels move from app=a to app=b, the current pod leads only
  // to the service for b; the old copy adds the one for a, which must drop the address.
  if (cur->ObjectMeta.Labels != old->ObjectMeta.Labels || cur->Spec.Hostname != old->Spec.Hostname ||
      cur->Spec.Subdomain != old->Spec.Subdomain) {
    auto [old_keys, old_err] = PodServiceMemberships(*old);
    if (old_err) {
      HandleError(fmt::format("Unable to get pod {}/{}'s service memberships: {}", old->ObjectMeta.Namespace,
                              old->ObjectMeta.Name, old_err.Text()));
      return;
    }
    // Merging into the set queues a service that matches both copies just once.
    keys.insert(old_keys.begin(), old_keys.end());
  }
  for (const auto& k : keys) queue_->Add(k);
}

void EndpointController::DeletePod(const cache::Item& obj) {
  if (ObjectOf<v1::Pod>(obj)) {
    // A deletion concerns the same services as an add. Their sync no longer finds the pod in the
    // lister and so leaves its address out.
    AddPod(obj);
    return;
  }
  // Without the pod its labels are unknown, and with them its services, so nothing can be queued
  // here and the service resync has to make up.
  auto key = KeyOrTombstoneKey(obj, KeyLineForm::kSource);
  if (!key) return;
  UNICORV_V(4)("Pod {} was deleted but we don't have a record of its final state, so it will take up to 30s "
               "before it will be removed from all endpoint records.",
               base::strings::Quote(*key));
}

// Both caches matter before any sync: with services not yet loaded a live service would look
// deleted and lose its Endpoints, and with pods not yet loaded its addresses would be emptied. The
// loop and the extra task use a plain `this`, so the controller must outlive the run.
std::shared_ptr<StartedWorkers> EndpointController::Start(int workers, std::stop_token stop) {
  return StartWorkers({.starting = "Starting endpoint controller",
                       .shutting = "Shutting down endpoint controller",
                       .cache = "endpoint",
                       .workers = workers,
                       .synced = {pods_synced_, services_synced_},
                       .loops = {{queue_, [this] { return ProcessNextWorkItem(); }}},
                       // Once, beside the workers; a fault in it is
                       // reported by the crash guard.
                       .extra = {[this] { CheckLeftoverEndpoints(); }}},
                      stop);
}

void EndpointController::Run(int workers, std::stop_token stop) { Start(workers, stop)->Wait(); }

bool EndpointController::ProcessNextWorkItem() {
  return controller::ProcessNextWorkItem(
      *queue_, [this](const std::string& key) { return SyncService(key); },
      [](const std::string& key, const Error& err) {
        return SyncFailure(fmt::format("Sync {} failed with {}", key, err.Text()));
      });
}

// A service deleted while no controller was watching leaves no event behind. Queueing the key of
// its Endpoints lets SyncService find the service missing and delete the object; where the service
// exists, this costs just one more sync.
void EndpointController::CheckLeftoverEndpoints() {
  auto [list, err] = endpoints_->ListAll();
  if (err) {
    HandleError(fmt::format("Unable to list endpoints ({}); orphaned endpoints will not be cleaned up. (They're "
                            "pretty harmless, but you can restart this component if you want another attempt made.)",
                            err.Text()));
    return;
  }
  for (const auto& ep : list) {
    // Such an object is a leader election record and need not have a service, so a sync of its key
    // could delete it.
    if (ep.ObjectMeta.Annotations.count(kLeaderAnnotation)) continue;
    // Has to be the form SplitMetaNamespaceKey reads back: "ns/name", or the bare name without a
    // namespace.
    queue_->Add(ep.ObjectMeta.Namespace.empty() ? ep.ObjectMeta.Name
                                                : ep.ObjectMeta.Namespace + "/" + ep.ObjectMeta.Name);
  }
}

// Brings the Endpoints of one service up to date, or deletes them if the service is gone. A
// returned error marks the key as failed; the early returns without one mean there is nothing to
// do.
Error EndpointController::SyncService(const std::string& key) {
  auto& clock = base::clock::RealClock::Get();
  FinishedSyncingLog finished("service", key, &clock, " endpoints.");

  auto nn = cache::SplitMetaNamespaceKey(key);
  if (!nn.ok()) return Error(nn.status());
  auto [service, err] = services_.Services(nn->ns).Get(nn->name);
  if (err) {
    // Only a service that is really gone loses its Endpoints: another
    // lister failure is retried, never taken for a deletion.
    if (!apierrors::IsNotFound(err)) return err;
    Error del = endpoints_->Delete(nn->ns, nn->name);
    // Endpoints that are already gone are the wanted result, so NotFound counts as success.
    if (del && !apierrors::IsNotFound(del)) return del;
    return {};
  }
  // Without a selector the Endpoints are managed by someone else, and writing here would wipe
  // their addresses.
  if (!service->Spec.Selector) return {};
  UNICORV_V(5)("About to update endpoints for service {}", base::strings::Quote(key));
  auto [pods, list_err] =
      pods_.Pods(service->ObjectMeta.Namespace)
          .List(machinery::labels::SelectorFromValidatedSet(*service->Spec.Selector));
  // Going on as if there were no pods would empty the Endpoints of a running service.
  if (list_err) return list_err;
  const bool tolerate = TolerateUnready(*service);

  // Starts with one subset for each usable pair of pod and port: two pods and two ports give up to
  // four, which the repacking below merges.
  std::vector<v1::EndpointSubset> subsets;
  int ready = 0, not_ready = 0;
  for (const auto& pod : pods) {
    for (const auto& sp : service->Spec.Ports) {
      // Looked up for each pod, since a named target port may stand for different numbers in
      // different pods. A pod without the port is skipped for that port alone.
      auto port = api::helper::FindPort(*pod, sp);
      if (!port.ok()) {
        UNICORV_V(4)("Failed to find port for service {}/{}: {}", service->ObjectMeta.Namespace,
                     service->ObjectMeta.Name, port.status().message());
        continue;
      }
      if (pod->Status.PodIP.empty()) {
        UNICORV_V(5)("Failed to find an IP for pod {}/{}", pod->ObjectMeta.Namespace, pod->ObjectMeta.Name);
        continue;
      }
      // Takes a pod out as soon as its deletion begins, even while it still reports ready, unless
      // the service tolerates unready pods.
      if (!tolerate && pod->ObjectMeta.DeletionTimestamp) {
        UNICORV_V(5)("Pod is being deleted {}/{}", pod->ObjectMeta.Namespace, pod->ObjectMeta.Name);
        continue;
      }
      v1::EndpointAddress addr;
      addr.IP = pod->Status.PodIP;
      addr.NodeName = pod->Spec.NodeName;
      v1::ObjectReference ref;
      ref.Kind = "Pod";
      ref.Namespace = pod->ObjectMeta.Namespace;
      ref.Name = pod->ObjectMeta.Name;
      ref.UID = pod->ObjectMeta.UID;
      ref.ResourceVersion = pod->ObjectMeta.ResourceVersion;
      addr.TargetRef = std::move(ref);
      // A pod with hostname "db-0" and subdomain "db" gets its hostname only in the Endpoints of
      // service "db"; another service that selects it publishes the bare address.
      if (!pod->Spec.Hostname.empty() && pod->Spec.Subdomain == service->ObjectMeta.Name &&
          pod->ObjectMeta.Namespace == service->ObjectMeta.Namespace) {
        addr.Hostname = pod->Spec.Hostname;
      }
      v1::EndpointSubset subset;
      subset.Ports.push_back({sp.Name, *port, sp.Protocol});
      // With the annotation set, unready pods are listed as ready, and the second list stays
      // empty.
      if (tolerate || api::helper::IsPodReady(*pod)) {
        subset.Addresses.push_back(std::move(addr));
        // Counts pairs of pod and port, so a ready pod behind two ports adds 2.
        ++ready;
      } else {
        UNICORV_V(5)("Pod is out of service: {}/{}", pod->ObjectMeta.Namespace, pod->ObjectMeta.Name);
        subset.NotReadyAddresses.push_back(std::move(addr));
        ++not_ready;
      }
      subsets.push_back(std::move(subset));
    }
  }
  // The comparison below needs one settled form, because pods can come from the lister in any
  // order.
  subsets = api::helper::RepackSubsets(subsets);

  // Read through the client and not from a cache, so that the comparison and the version sent back
  // are current.
  auto [current, get_err] = endpoints_->Get(service->ObjectMeta.Namespace, service->ObjectMeta.Name);
  if (get_err) {
    if (!apierrors::IsNotFound(get_err)) return get_err;
    // The version stays empty, which later selects Create over Update.
    current = v1::Endpoints{};
    current.ObjectMeta.Name = service->ObjectMeta.Name;
    current.ObjectMeta.Labels = service->ObjectMeta.Labels;
  }
  // A service that matches no pod still gets its (empty) object.
  if (!current.ObjectMeta.ResourceVersion.empty() && current.Subsets == subsets &&
      current.ObjectMeta.Labels == service->ObjectMeta.Labels) {
    // The resync brings every service through here again and again; without this exit each pass
    // would cause a write and wake all watchers.
    UNICORV_V(5)("endpoints are equal for {}/{}, skipping update", service->ObjectMeta.Namespace,
                 service->ObjectMeta.Name);
    return {};
  }
  // Building on the object just read keeps its annotations and its version. If someone else
  // changes it in between, the update is refused as a conflict and the key fails instead of
  // overwriting that change.
  v1::Endpoints next = std::move(current);
  next.Subsets = std::move(subsets);
  // The service's labels replace the whole set, so a label put on the Endpoints by hand does not
  // last.
  next.ObjectMeta.Labels = service->ObjectMeta.Labels;
  // Needed for a new object, which has no namespace yet; the client picks its target from this
  // field.
  next.ObjectMeta.Namespace = service->ObjectMeta.Namespace;
  UNICORV_V(4)("Update endpoints for {}/{}, ready: {} not ready: {}", service->ObjectMeta.Namespace,
               service->ObjectMeta.Name, ready, not_ready);
  const bool create = next.ObjectMeta.ResourceVersion.empty();
  auto [written, write_err] = create ? endpoints_->Create(next) : endpoints_->Update(next);
  if (write_err) {
    // Creation can be refused when the namespace is being deleted. This adds only a detailed log
    // line; the error is still returned.
    if (create && apierrors::IsForbidden(write_err)) {
      UNICORV_V(5)("Forbidden from creating endpoints: {}", write_err.Text());
    }
    return write_err;
  }
  return {};
}

// Passes no Endpoints client, so New builds one over `client`, which must not be null here.
std::shared_ptr<EndpointController> NewEndpointController(client::informers::SharedInformerFactory& factory,
                                                          std::shared_ptr<client::corvane::Clientset> client) {
  auto pods = factory.Core().V1().Pods();
  auto services = factory.Core().V1().Services();
  return EndpointController::New(pods.Informer(), pods.Lister(), services.Informer(), services.Lister(),
                                 std::move(client));
}

}  // namespace unicorv::pkg::controller::endpoint
