/*
 * Keeps the "Available" condition of APIService objects up to date. Events on APIServices,
 * services and endpoints are turned into APIService names on one queue; the worker takes a name,
 * and Sync looks the object up, has AvailableCondition judge it from the listers, and passes a
 * changed copy to the status writer. A service or endpoints event is mapped back to the
 * APIServices that point at it by GetAPIServicesFor. The informer caches must be filled before the
 * worker runs, because an empty cache looks just like a missing service.
 */
#include "aggregator/controllers/status/available_controller.h"

#include "aggregator/apis/apiregistration/helpers.h"
#include "aggregator/controllers/loop.h"
#include "base/log.h"
#include "machinery/util/runtime/runtime.h"
#include "base/strings/quote.h"
#include "machinery/api/errors/errors.h"
#include "machinery/api/meta/accessor.h"

namespace unicorv::aggregator::controllers::status {

namespace cache = ::unicorv::client::tools::cache;
namespace errors = ::unicorv::machinery::api::errors;
using base::strings::Quote;

// The returned function shares ownership of the client, so it can outlive the caller's pointer.
// The updated object from the call is dropped and just its error is passed on, which lets a failed
// write reach the queue's retry.
StatusWriter StatusWriterFor(std::shared_ptr<client::clientset::ApiregistrationClient> client) {
  return [client](const apireg::APIService& s) { return client->APIServices().UpdateStatus(s).second.ToStatus(); };
}

// Runs the checks in order and returns at the first that decides: local, service lookup, then
// endpoints for a "ClusterIP" service. A lookup that says "not found" is a definite answer and
// gives False; any other lookup error proves nothing about the service and gives Unknown.
apireg::APIServiceCondition AvailableCondition(const apireg::APIService& service, const v1listers::ServiceLister& services,
                                               const v1listers::EndpointsLister& endpoints) {
  apireg::APIServiceCondition c;
  c.Type = apireg::kAvailable;
  // Fills the captured `c`, whose Type is already set, and returns a copy, so each check can end
  // in one return statement.
  auto set = [&c](const char* status, const char* reason, std::string message) {
    c.Status = status;
    c.Reason = reason;
    c.Message = std::move(message);
    return c;
  };
  if (!service.Spec.Service) return set(apireg::kConditionTrue, "Local", "Local APIServices are always available");
  const std::string& ns = service.Spec.Service->Namespace;
  const std::string& name = service.Spec.Service->Name;
  auto [svc, err] = services.Services(ns).Get(name);
  if (err && errors::IsNotFound(err)) {
    return set(apireg::kConditionFalse, "ServiceNotFound", "service/" + name + " in " + Quote(ns) + " is not present");
  }
  if (err) {
    return set(apireg::kConditionUnknown, "ServiceAccessError",
               "service/" + name + " in " + Quote(ns) + " cannot be checked due to: " + err.Text());
  }
  // Any other service type skips the endpoints lookup and passes as soon as the service exists.
  if (svc->Spec.Type == "ClusterIP") {
    auto [eps, eerr] = endpoints.Endpoints(ns).Get(name);
    if (eerr && errors::IsNotFound(eerr)) {
      return set(apireg::kConditionFalse, "EndpointsNotFound",
                 "cannot find endpoints for service/" + name + " in " + Quote(ns));
    }
    if (eerr) {
      return set(apireg::kConditionUnknown, "EndpointsAccessError",
                 "service/" + name + " in " + Quote(ns) + " cannot be checked due to: " + eerr.Text());
    }
    bool any = false;
    // One address in one subset is enough: subsets with 0 and 2 addresses give true, while no
    // subsets at all, or subsets whose Addresses are empty, leave it false.
    for (const auto& ss : eps->Subsets) any = any || !ss.Addresses.empty();
    if (!any) {
      return set(apireg::kConditionFalse, "MissingEndpoints",
                 "endpoints for service/" + name + " in " + Quote(ns) + " have no addresses");
    }
  }
  return set(apireg::kConditionTrue, "Passed", "all checks passed");
}

AvailableConditionController::AvailableConditionController(const client::informers::APIServiceInformer& apiservices,
                                                           const ServiceInformer& services,
                                                           const EndpointsInformer& endpoints, StatusWriter writer)
    : writer_(std::move(writer)),
      lister_(apiservices.Lister()),
      services_(services.Lister()),
      endpoints_(endpoints.Lister()),
      queue_(NewQueue("AvailableConditionController")) {
  // The APIService handlers capture this copy of the queue pointer rather than `this`, so they
  // keep the queue alive by themselves.
  auto q = queue_;
  auto enqueue = [q](const machinery::runtime::Object* o, const char* verb, bool quoted) {
    const auto* s = o ? o->As<apireg::APIService>() : nullptr;
    // Covers both a null object, such as a delete that DeletedObjectOf dropped, and one of another
    // kind; neither is queued.
    if (s == nullptr) return;
    UNICORV_V(4)("{} {}", verb, quoted ? Quote(s->ObjectMeta.Name) : s->ObjectMeta.Name);
    q->Add(s->ObjectMeta.Name);
  };
  auto api_inf = apiservices.Informer();
  auto h = std::make_shared<cache::ResourceEventHandlerFuncs>();
  h->AddFunc = [enqueue](const cache::Item& i) { enqueue(i.object(), "Adding", false); };
  // The old object serves as well as the new one, since the key is just the name and an update
  // does not change that.
  h->UpdateFunc = [enqueue](const cache::Item& o, const cache::Item&) { enqueue(o.object(), "Updating", false); };
  h->DeleteFunc = [enqueue](const cache::Item& i) {
    enqueue(DeletedObjectOf(i, [](const machinery::runtime::Object& o) { return o.As<apireg::APIService>() != nullptr; }),
            "Deleting", true);
  };
  api_inf->AddEventHandler(h);

  // Services and endpoints each refuse a tombstone of the other kind.
  auto related = [this](std::function<bool(const machinery::runtime::Object&)> expected) {
    // These handlers capture `this` to reach the lister, so the controller must stay alive while
    // the informers can still deliver events to them.
    auto r = std::make_shared<cache::ResourceEventHandlerFuncs>();
    r->AddFunc = [this](const cache::Item& i) { EnqueueFor(i.object()); };
    r->UpdateFunc = [this](const cache::Item& o, const cache::Item&) { EnqueueFor(o.object()); };
    r->DeleteFunc = [this, expected](const cache::Item& i) { EnqueueFor(DeletedObjectOf(i, expected)); };
    return r;
  };
  auto svc_inf = services.Informer();
  auto ep_inf = endpoints.Informer();
  svc_inf->AddEventHandler(related([](const machinery::runtime::Object& o) { return o.As<v1::Service>() != nullptr; }));
  ep_inf->AddEventHandler(related([](const machinery::runtime::Object& o) { return o.As<v1::Endpoints>() != nullptr; }));
  // Start hands these three checks to the worker setup. If one were left out, Sync could run
  // against an unfilled service or endpoints cache and record False for an API that is reachable.
  synced_ = {[api_inf] { return api_inf->HasSynced(); }, [svc_inf] { return svc_inf->HasSynced(); },
             [ep_inf] { return ep_inf->HasSynced(); }};
}

std::vector<::unicorv::client::listers::Ref<apireg::APIService>> GetAPIServicesFor(
    const client::listers::APIServiceLister& lister, const machinery::runtime::Object& obj) {
  // Only read: the accessor hands out the object's own metadata.
  auto meta = machinery::api::meta::Accessor(const_cast<machinery::runtime::Object&>(obj));
  if (!meta.ok()) {
    machinery::util::runtime::HandleError(meta.status());
    return {};
  }
  const std::string& ns = (*meta)->Namespace;
  const std::string& name = (*meta)->Name;
  std::vector<::unicorv::client::listers::Ref<apireg::APIService>> out;
  auto [all, err] = lister.List(machinery::labels::Selector::Everything());
  // Scans the whole list for each event, since the lister has no index by service. A local
  // APIService has no Spec.Service and must be ruled out before its fields are read. Moving the
  // refs is fine because the list is this function's own.
  for (auto& s : all) {
    if (s->Spec.Service && s->Spec.Service->Namespace == ns && s->Spec.Service->Name == name) out.push_back(std::move(s));
  }
  return out;
}

void AvailableConditionController::EnqueueFor(const machinery::runtime::Object* obj) {
  if (obj == nullptr) return;
  for (const auto& s : GetAPIServicesFor(lister_, *obj)) queue_->Add(s->ObjectMeta.Name);
}

// Computes the condition afresh from the caches, so it does not matter which event queued the name
// or how many did. The returned status steers the queue: OK forgets the key, an error brings it
// back with back-off.
base::Status AvailableConditionController::Sync(const std::string& name) {
  auto [cached, err] = lister_.Get(name);
  // The object was deleted after its name was queued. An error here would make the worker retry a
  // name that has nothing left to update.
  if (err && errors::IsNotFound(err)) return base::OkStatus();
  if (err) return err.ToStatus();
  // The cached object is shared with other readers, so the condition is set on a copy.
  apireg::APIService copy = *cached;
  apireg::APIServiceCondition c = AvailableCondition(copy, services_, endpoints_);
  // This is just the proposed time: SetAPIServiceCondition keeps the earlier one when the
  // condition's status has not changed, so it must be filled in before that call.
  c.LastTransitionTime = machinery::apis::meta::v1::Now();
  apireg::SetAPIServiceCondition(&copy, c);
  return writer_(copy);
}

// The sync callback captures `this`, so the controller must live until Wait on the result returns.
// The queue and the checks are passed as copies, leaving the members usable by the event handlers.
std::shared_ptr<::unicorv::client::util::workqueue::StartedWorkers> AvailableConditionController::Start(std::stop_token stop) {
  return controllers::Start(
      "AvailableConditionController", "AvailableConditionController", 1, std::move(stop), queue_, synced_,
      [this](const std::string& k) { return Sync(k); }, " failed with: ");
}

// Blocks for the whole run, which keeps the stop token's reference capture valid and means the
// controller need not outlive this call for the worker's sake.
void AvailableConditionController::Run(std::stop_token stop) {
  ::unicorv::machinery::util::runtime::HandleCrash([&] { Start(std::move(stop))->Wait(); });
}

std::shared_ptr<AvailableConditionController> NewAvailableConditionController(
    const client::informers::APIServiceInformer& apiservices, const ServiceInformer& services,
    const EndpointsInformer& endpoints, std::shared_ptr<client::clientset::ApiregistrationClient> client) {
  return std::make_shared<AvailableConditionController>(apiservices, services, endpoints, StatusWriterFor(std::move(client)));
}

}  // namespace unicorv::aggregator::controllers::status
