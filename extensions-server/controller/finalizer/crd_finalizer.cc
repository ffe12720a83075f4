/*
 * Removes the instances of a custom resource definition that is being deleted, then lets the
 * definition itself go. Informer events pass through a filter and put keys on a rate-limited
 * queue, whose workers call Sync. Sync records progress in the Terminating condition, has
 * DeleteInstances clear and recheck the storage, and takes off the cleanup finalizer only once
 * that succeeds or when the definition was never established. Start must store the stop token
 * before workers run, since both methods read it.
 */
#include "extensions-server/controller/finalizer/crd_finalizer.h"

#include <fmt/format.h>

#include <set>

#include "base/log.h"
#include "extensions-server/apis/apiextensions/helpers.h"
#include "extensions-server/controller/worker.h"
#include "machinery/api/errors/errors.h"
#include "extensions-server/registry/customresource/types.h"
#include "machinery/util/runtime/runtime.h"
#include "machinery/util/wait/wait.h"
#include "server/endpoints/request/context.h"

namespace unicorv::extensions_server::controller::finalizer {

namespace cache = ::unicorv::client::tools::cache;
namespace workqueue = ::unicorv::client::util::workqueue;
namespace errors = ::unicorv::machinery::util::errors;
namespace apierrors = ::unicorv::machinery::api::errors;
namespace request = ::unicorv::server::endpoints::request;
namespace customresource = ::unicorv::extensions_server::registry::customresource;
namespace uruntime = ::unicorv::machinery::util::runtime;

namespace {

// Null when the item carries no object or one of another type; the event handlers ignore such
// items.
const api::CustomResourceDefinition* AsCRD(const cache::Item& item) {
  const auto* obj = item.object();
  return obj ? obj->As<api::CustomResourceDefinition>() : nullptr;
}

// Both conditions are needed: without a deletion timestamp nobody asked for removal, and without
// the finalizer this controller's part is already finished.
bool Finalizing(const api::CustomResourceDefinition& crd) {
  return crd.ObjectMeta.DeletionTimestamp.has_value() &&
         api::CRDHasFinalizer(crd, api::kCustomResourceCleanupFinalizer);
}

api::CustomResourceDefinitionCondition Terminating(const char* status, const char* reason, std::string message) {
  return {api::kTerminating, status, {}, reason, std::move(message)};
}

// The items of a custom resource list.
const std::vector<customresource::CustomResource>* Items(const rest::ObjectPtr& list) {
  if (!list) return nullptr;
  const auto* l = list->As<customresource::CustomResourceList>();
  return l ? &l->Items : nullptr;
}

}  // namespace

// The handlers capture this, so the controller must outlive the informer's event delivery. Events
// can queue keys before Start is called.
CRDFinalizer::CRDFinalizer(std::shared_ptr<cache::SharedIndexInformer> informer, CRDLister lister, CRDClient client,
                           CRClientGetter getter)
    : informer_(std::move(informer)),
      lister_(std::move(lister)),
      client_(std::move(client)),
      getter_(std::move(getter)),
      queue_(workqueue::NewNamedRateLimitingQueue(workqueue::DefaultControllerRateLimiter(),
                                                  "CustomResourceDefinition-CRDFinalizer")) {
  auto h = std::make_shared<cache::ResourceEventHandlerFuncs>();
  h->AddFunc = [this](const cache::Item& obj) { AddCustomResourceDefinition(obj); };
  h->UpdateFunc = [this](const cache::Item& old_obj, const cache::Item& new_obj) {
    UpdateCustomResourceDefinition(old_obj, new_obj);
  };
  informer_->AddEventHandler(h);
}

void CRDFinalizer::AddCustomResourceDefinition(const cache::Item& obj) {
  const auto* crd = AsCRD(obj);
  if (crd != nullptr && Finalizing(*crd)) Enqueue(obj);
}

void CRDFinalizer::UpdateCustomResourceDefinition(const cache::Item& old_obj, const cache::Item& new_obj) {
  const auto* now = AsCRD(new_obj);
  const auto* before = AsCRD(old_obj);
  if (now == nullptr || before == nullptr || !Finalizing(*now)) return;
  // An unchanged resource version means a periodic resync rather than an edit, so the key is
  // queued again and unfinished work gets another try.
  if (now->ObjectMeta.ResourceVersion == before->ObjectMeta.ResourceVersion) return Enqueue(new_obj);
  // This controller's own "Terminating" writes alone do not queue again.
  api::CustomResourceDefinition a = *before, b = *now;
  // Every write changes the resource version, so it is cleared in both copies along with the
  // Terminating condition. If only that condition moved, the copies are equal and nothing is
  // queued; a newly set deletion timestamp still makes them differ.
  a.ObjectMeta.ResourceVersion.clear();
  b.ObjectMeta.ResourceVersion.clear();
  api::RemoveCRDCondition(&a, api::kTerminating);
  api::RemoveCRDCondition(&b, api::kTerminating);
  if (!(a == b)) Enqueue(new_obj);
}

// Queues the key rather than the object, so Sync reads the newest cached state. An item without a
// usable key is reported and dropped.
void CRDFinalizer::Enqueue(const cache::Item& obj) {
  auto key = cache::DeletionHandlingMetaNamespaceKeyFunc(obj);
  if (!key.ok()) {
    uruntime::HandleError(
        base::Internal(fmt::format("Couldn't get key for object {}: {}", obj.Describe(), key.status().message())));
    return;
  }
  queue_->Add(*key);
}

// Each step writes to the server before the next begins, and any error leaves early with the
// finalizer still in place unless the write removing it has already gone through.
Error CRDFinalizer::Sync(const std::string& key) {
  auto [cached, err] = lister_.Get(key);
  // A definition missing from the cache has nothing left to finalize, so that counts as success.
  if (err) return apierrors::IsNotFound(err) ? Error() : err;
  if (!Finalizing(*cached)) return {};

  // The cached object is shared with other readers of the informer, so changes go to a copy.
  api::CustomResourceDefinition crd = *cached;
  api::SetCRDCondition(&crd, Terminating(api::kConditionTrue, "InstanceDeletionInProgress",
                                         "CustomResource deletion is in progress"));
  auto [updated, uerr] = client_.UpdateStatus(crd);
  if (uerr) return uerr;
  // Later writes build on the object the server returned, not on the older cached one.
  crd = std::move(updated);

  if (api::IsCRDConditionTrue(crd, api::kEstablished)) {
    auto [cond, derr] = DeleteInstances(crd);
    api::SetCRDCondition(&crd, cond);
    if (derr) {
      if (stop_.stop_requested()) return derr;  // the server is going: no more writes
      // A failure to record the condition is only reported; the deletion error is the one
      // returned.
      if (auto [_, serr] = client_.UpdateStatus(crd); serr) uruntime::HandleError(serr.ToStatus());
      return derr;
    }
  } else {
    api::SetCRDCondition(&crd, Terminating(api::kConditionFalse, "NeverEstablished", "resource was never established"));
  }

  // Taking the finalizer off any earlier could let the definition disappear while instances remain
  // in storage.
  api::CRDRemoveFinalizer(&crd, api::kCustomResourceCleanupFinalizer);
  auto [done, ferr] = client_.UpdateStatus(crd);
  if (ferr) return ferr;
  // Deletes once more, now that this finalizer no longer holds the object back.
  return client_.Delete(crd.ObjectMeta.Name, nullptr);
}

// Returns the Terminating condition to record and an error that is empty only when a listing has
// shown no instances left. The steps are list, delete by namespace, then poll.
std::pair<api::CustomResourceDefinitionCondition, Error> CRDFinalizer::DeleteInstances(
    const api::CustomResourceDefinition& crd) {
  const std::string what = crd.Status.AcceptedNames.Plural + "." + crd.Spec.Group;
  ListerCollectionDeleter storage = getter_(crd);
  if (!storage.Lister || !storage.Deleter) {
    Error e = base::NotFound("unable to find a custom resource client for " + what);
    return {Terminating(api::kConditionTrue, "InstanceDeletionFailed", "could not list instances: " + e.Text()), e};
  }
  // An empty namespace makes the listing span all namespaces.
  const request::Context all = request::WithNamespace(request::Context(), "");
  auto [list, lerr] = storage.Lister->List(all, nullptr);
  if (lerr) {
    return {Terminating(api::kConditionTrue, "InstanceDeletionFailed", "could not list instances: " + lerr.Text()), lerr};
  }
  std::vector<Error> failures;
  std::set<std::string> seen;
  if (const auto* items = Items(list)) {
    for (const auto& item : *items) {
      const std::string& ns = item.ObjectMeta.Namespace;
      // One DeleteCollection covers a whole namespace, so items in "a", "b" and "a" lead to two
      // calls. Cluster-scoped items share the empty namespace and need one.
      if (!seen.insert(ns).second) continue;
      auto [_, derr] = storage.Deleter->DeleteCollection(request::WithNamespace(request::Context(), ns), nullptr, nullptr);
      // Failures are collected so that one bad namespace does not keep the others from being
      // cleared.
      if (derr) failures.push_back(derr);
    }
  }
  if (Error agg = errors::NewAggregate(failures); agg) {
    return {Terminating(api::kConditionTrue, "InstanceDeletionFailed", "could not issue all deletes: " + agg.Text()),
            agg};
  }

  // Keeps the listing error in its full form, as the wait below passes on only a status.
  Error list_err;
  auto gone = [&]() -> machinery::util::wait::ConditionResult {
        auto [left, err] = storage.Lister->List(all, nullptr);
        if (err) {
          list_err = err;
          return {false, err.ToStatus()};
        }
        const auto* items = Items(left);
        if (items == nullptr || items->empty()) return {true, {}};
        UNICORV_V(2)("{} waiting for {} items to be removed", what, items->size());
        // Not done but no error, so polling goes on.
        return {false, {}};
      };
  // At once, then every interval until the time-out or the controller's stop.
  auto first = gone();
  // If the deletes have already taken effect, this first check finishes without waiting an
  // interval. A listing error here also skips the wait.
  base::Status waited = first.err;
  if (waited.ok() && !first.done) {
    waited = machinery::util::wait::WaitFor(machinery::util::wait::Poller(poll_interval, poll_timeout), gone, stop_);
  }
  if (!waited.ok()) {
    // A time-out or a stop leaves list_err empty, and the wait's own status is used instead.
    Error e = list_err ? list_err : Error(waited);
    return {Terminating(api::kConditionTrue, "InstanceDeletionCheck",
                        "could not confirm zero CustomResources remaining: " + e.Text()),
            e};
  }
  return {Terminating(api::kConditionFalse, "InstanceDeletionCompleted", "removed all instances"), {}};
}

std::shared_ptr<::unicorv::client::util::workqueue::StartedWorkers> CRDFinalizer::Start(int workers, std::stop_token stop) {
  // Stored before the workers start, because Sync and the polling wait read stop_ from worker
  // threads.
  stop_ = stop;
  return StartWorkers("CRDFinalizer", queue_, workers, [this] { return informer_->HasSynced(); },
                      [this](const std::string& key) { return Sync(key); }, stop);
}

// Blocks the calling thread until the started workers have ended.
void CRDFinalizer::Run(int workers, std::stop_token stop) {
  uruntime::HandleCrash([&] { Start(workers, stop)->Wait(); });
}

}  // namespace unicorv::extensions_server::controller::finalizer
