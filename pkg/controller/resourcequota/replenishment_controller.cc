/*
 * Watches for events that free up quota and reports the affected namespace through the Replenish
 * callback in the options. The factory looks up the requested kind in a table, attaches update and
 * delete handlers to that kind's shared informer and returns the informer without starting it.
 * Update handlers fire only on changes that can alter quota usage, while the delete handler covers
 * every kind in the table. When a deletion cannot be tied to a namespace it is logged, and the
 * quota has to wait for a later resync.
 */
#include "pkg/controller/resourcequota/replenishment_controller.h"

#include <fmt/format.h>

#include "base/log.h"
#include "client/informers/generic.h"
#include "machinery/api/meta/accessor.h"
#include "machinery/apis/meta/v1/time.h"
#include "machinery/util/runtime/runtime.h"
#include "pkg/api/v1/types.h"

namespace unicorv::pkg::controller::resourcequota {

namespace v1 = ::unicorv::pkg::api::v1;

namespace {

// An unset ResyncPeriod reads as zero. The callback is invoked afresh for each message, so a
// callback that varies its result may print a different period from the one the informer was
// registered with.
std::string ResyncText(const ReplenishmentControllerOptions& o) {
  auto d = o.ResyncPeriod ? o.ResyncPeriod() : base::clock::Duration(0);
  return machinery::apis::meta::v1::Duration{std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()}.String();
}

// A pod counts until it reaches a terminal phase, so pending pods and pods with no phase yet still
// count.
bool CountsForQuota(const v1::Pod& pod) {
  return pod.Status.Phase != api::kPodFailed && pod.Status.Phase != api::kPodSucceeded;
}

// All other service types collapse to the empty string, so a switch between two of them compares
// as no change.
std::string ServiceQuotaType(const v1::Service& s) {
  if (s.Spec.Type == api::kServiceTypeNodePort || s.Spec.Type == api::kServiceTypeLoadBalancer) return s.Spec.Type;
  return "";
}

template <typename T>
const T* As(const cache::Item& item) {
  const auto* o = item.object();
  return o ? o->As<T>() : nullptr;
}

using UpdateFactory = std::function<void(const cache::Item&, const cache::Item&)> (*)(
    const ReplenishmentControllerOptions&);

struct Handled {
  const char* kind;
  const char* resource;
  // Null for kinds where only deletion triggers a replenishment.
  UpdateFactory update;
};

const Handled kHandled[] = {
    {"Pod", "pods", &PodReplenishmentUpdateFunc},
    {"Service", "services", &ServiceReplenishmentUpdateFunc},
    {"ReplicationController", "replicationcontrollers", nullptr},
    {"PersistentVolumeClaim", "persistentvolumeclaims", nullptr},
    {"Secret", "secrets", nullptr},
    {"ConfigMap", "configmaps", nullptr},
};

class Factory final : public ReplenishmentControllerFactory {
 public:
  explicit Factory(client::informers::SharedInformerFactory& f) : f_(f) {}

  base::Result<std::shared_ptr<cache::SharedIndexInformer>> NewController(
      const ReplenishmentControllerOptions& options) override {
    for (const auto& h : kHandled) {
      // Only the core group matches: a Pod kind under a group such as apps is skipped on every row
      // and ends in UnhandledKindError.
      if (!options.GroupKind.Group.empty() || options.GroupKind.Kind != h.kind) continue;
      auto generic = client::informers::ForResource(f_, {"", "v1", h.resource});
      if (!generic.ok()) return generic.status();
      auto handlers = std::make_shared<cache::ResourceEventHandlerFuncs>();
      if (h.update) handlers->UpdateFunc = h.update(options);
      handlers->DeleteFunc = ObjectReplenishmentDeleteFunc(options);
      auto informer = generic->Informer();
      // The informer is shared through the factory, so a second call for the same kind registers a
      // second set of handlers on it.
      informer->AddEventHandlerWithResyncPeriod(handlers, options.ResyncPeriod ? options.ResyncPeriod()
                                                                               : base::clock::Duration(0));
      return informer;
    }
    return UnhandledKindError(options.GroupKind);
  }

 private:
  // Held by reference, so the informer factory must outlive this object.
  client::informers::SharedInformerFactory& f_;
};

}  // namespace

// The group is appended only when there is one: kind Deployment in group apps gives
// "Deployment.apps", while a core kind gives just its name.
base::Status UnhandledKindError(const schema::GroupKind& gk) {
  std::string text = gk.Group.empty() ? gk.Kind : gk.Kind + "." + gk.Group;
  return base::Status(base::Code::kNotFound, "no replenishment controller available for " + text);
}

std::shared_ptr<ReplenishmentControllerFactory> NewReplenishmentControllerFactory(
    client::informers::SharedInformerFactory& factory) {
  return std::make_shared<Factory>(factory);
}

std::function<void(const cache::Item&, const cache::Item&)> PodReplenishmentUpdateFunc(
    const ReplenishmentControllerOptions& options) {
  // Options are captured by value because the handler outlives this call.
  return [options](const cache::Item& old_item, const cache::Item& new_item) {
    const auto* o = As<v1::Pod>(old_item);
    const auto* n = As<v1::Pod>(new_item);
    // Fires only on the step from counted to not counted. Running to Succeeded replenishes;
    // Running to Running, or a resync of an already Succeeded pod, does not.
    if (!o || !n || !CountsForQuota(*o) || CountsForQuota(*n)) return;
    // Hands over the old object, which shows the pod as it was while it still counted.
    options.Replenish(options.GroupKind, n->ObjectMeta.Namespace, old_item.object());
  };
}

std::function<void(const cache::Item&, const cache::Item&)> ServiceReplenishmentUpdateFunc(
    const ReplenishmentControllerOptions& options) {
  return [options](const cache::Item& old_item, const cache::Item& new_item) {
    const auto* o = As<v1::Service>(old_item);
    const auto* n = As<v1::Service>(new_item);
    // ClusterIP to NodePort compares "" with "NodePort" and fires, as does NodePort to
    // LoadBalancer or a change back; ClusterIP to ExternalName gives "" twice and does not.
    if (!o || !n || ServiceQuotaType(*o) == ServiceQuotaType(*n)) return;
    options.Replenish(options.GroupKind, n->ObjectMeta.Namespace, nullptr);
  };
}

std::function<void(const cache::Item&)> ObjectReplenishmentDeleteFunc(const ReplenishmentControllerOptions& options) {
  // The namespace from the object's metadata; an absent object has none.
  auto namespace_of = [](const machinery::runtime::Object* obj) -> base::Result<std::string> {
    // The accessor gets a local copy, so the informer's object stays untouched. A null object
    // becomes an empty one, and the tombstone path below is reached only if the accessor fails on
    // it.
    machinery::runtime::Object copy = obj ? *obj : machinery::runtime::Object();
    auto meta = machinery::api::meta::Accessor(copy);
    if (!meta.ok()) return meta.status();
    return (*meta)->Namespace;
  };
  return [options, namespace_of](const cache::Item& item) {
    auto ns = namespace_of(item.object());
    if (!ns.ok()) {
      // Informers deliver a tombstone when the delete event itself was missed and the object was
      // found gone on a relist. It carries the last known state, which is enough to find the
      // namespace.
      const auto* tomb = item.tombstone();
      if (!tomb) {
        base::LogError(
            "replenishment controller could not get object from tombstone {}, could take up to {} before quota is "
            "replenished",
            item.Describe(true), ResyncText(options));
        machinery::util::runtime::HandleError(ns.status());
        return;
      }
      // Retries the same lookup on the object inside the tombstone, overwriting the failed result
      // so both paths share the call at the end.
      ns = namespace_of(tomb->Obj.object());
      if (!ns.ok()) {
        base::LogError(
            "replenishment controller tombstone contained object that is not a meta {}, could take up to {} before "
            "quota is replenished",
            tomb->Obj.Describe(true), ResyncText(options));
        machinery::util::runtime::HandleError(ns.status());
        return;
      }
    }
    // Reached with a namespace from either the object or its tombstone. No object is passed on, so
    // the callback has only the kind and namespace to work from.
    options.Replenish(options.GroupKind, *ns, nullptr);
  };
}

}  // namespace unicorv::pkg::controller::resourcequota
