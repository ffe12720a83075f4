/*
 * Connects informers to the proxy's handlers. The constructors register callbacks that unwrap each
 * cached item to its type and pass it to the handlers in order of registration; Run separately
 * waits for the first list and then makes the synced call. The handler list is the state both
 * paths share, and it is read without a lock, so it must be complete before the informer starts.
 */
#include "pkg/proxy/config/config.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/stop.h"
#include "client/tools/cache/controller.h"
#include "machinery/util/runtime/runtime.h"

namespace unicorv::pkg::proxy::config {
namespace {

namespace cache = ::unicorv::client::tools::cache;

// The object of an item, or of the tombstone it is.
template <typename T>
const T* Unwrap(const cache::Item& item, bool allow_tombstone) {
  if (const auto* obj = item.object()) return obj->As<T>();
  // Only deletions allow this: a tombstone carries the last known state of an object whose
  // deletion the watch missed.
  if (allow_tombstone) {
    if (const auto* t = item.tombstone()) {
      if (const auto* obj = t->Obj.object()) return obj->As<T>();
    }
  }
  return nullptr;
}

// The item is reported and dropped; the handlers do not hear of it and the feed goes on.
void UnexpectedType(const cache::Item& item) {
  machinery::util::runtime::HandleError(
      base::Status(base::Code::kUnknown, fmt::format("unexpected object type: {}", item.Describe())));
}

// `kind` names the handler calls in the log ("Service": OnServiceAdd, ...).
template <typename T, typename H, typename Add, typename Update, typename Delete>
std::shared_ptr<cache::ResourceEventHandler> Dispatch(const char* kind, std::vector<H*>* handlers, Add add,
                                                      Update update, Delete del) {
  auto h = std::make_shared<cache::ResourceEventHandlerFuncs>();
  // Captures the pointer to the list, not its contents, so handlers registered after this call are
  // still reached. The list must therefore outlive the callbacks, and `kind` must be a string that
  // lasts, such as a literal.
  h->AddFunc = [kind, handlers, add](const cache::Item& i) {
    const T* o = Unwrap<T>(i, false);
    if (!o) return UnexpectedType(i);
    for (H* x : *handlers) {
      UNICORV_V(4)("Calling handler.On{}Add", kind);
      add(x, *o);
    }
  };
  h->UpdateFunc = [kind, handlers, update](const cache::Item& oi, const cache::Item& ni) {
    const T* o = Unwrap<T>(oi, false);
    if (!o) return UnexpectedType(oi);
    // Both states are checked before the first handler is called, so no handler sees half an
    // update.
    const T* n = Unwrap<T>(ni, false);
    if (!n) return UnexpectedType(ni);
    for (H* x : *handlers) {
      UNICORV_V(4)("Calling handler.On{}Update", kind);
      update(x, *o, *n);
    }
  };
  h->DeleteFunc = [kind, handlers, del](const cache::Item& i) {
    const T* o = Unwrap<T>(i, true);
    if (!o) return UnexpectedType(i);
    for (H* x : *handlers) {
      UNICORV_V(4)("Calling handler.On{}Delete", kind);
      del(x, *o);
    }
  };
  return h;
}

// Waits for the first list, calls `synced`, then waits for `stop`.
void RunFeed(const char* what, cache::SharedIndexInformer& informer, std::stop_token stop,
             const std::function<void()>& synced) {
  base::LogInfo("Starting {} config controller", what);
  // Its destructor logs the shutdown on both ways out, a stop before the first list included.
  struct Finally {
    const char* what;
    ~Finally() { base::LogInfo("Shutting down {} config controller", what); }
  } finally{what};
  // False means that the stop came first, and then `synced` must not be called.
  if (!cache::WaitForNamedCacheSync(fmt::format("{} config", what), stop,
                                    {[&informer] { return informer.HasSynced(); }})) {
    return;
  }
  synced();
  // The hour is no deadline: the loop only keeps Run from returning until the stop ends the sleep.
  while (base::SleepFor(stop, std::chrono::hours(1))) {
  }
}

}  // namespace

ServiceConfig::ServiceConfig(std::shared_ptr<cache::SharedIndexInformer> informer, base::clock::Duration resync)
    : informer_(std::move(informer)) {
  // The callbacks keep the address of handlers_, so this object must stay where it is while the
  // informer can deliver.
  informer_->AddEventHandlerWithResyncPeriod(
      Dispatch<api::Service, ServiceHandler>(
          "Service", &handlers_, [](ServiceHandler* h, const api::Service& s) { h->OnServiceAdd(s); },
          [](ServiceHandler* h, const api::Service& o, const api::Service& n) { h->OnServiceUpdate(o, n); },
          [](ServiceHandler* h, const api::Service& s) { h->OnServiceDelete(s); }),
      resync);
}

void ServiceConfig::Run(std::stop_token stop) {
  // Runs on the caller's thread while changes arrive on the informer's, so a handler may get the
  // synced call alongside an add.
  RunFeed("service", *informer_, stop, [this] {
    for (ServiceHandler* h : handlers_) {
      UNICORV_V(3)("Calling handler.OnServiceSynced()");
      h->OnServiceSynced();
    }
  });
}

EndpointsConfig::EndpointsConfig(std::shared_ptr<cache::SharedIndexInformer> informer, base::clock::Duration resync)
    : informer_(std::move(informer)) {
  // Registered with an empty handler list, which RegisterEventHandler fills later through the same
  // address.
  informer_->AddEventHandlerWithResyncPeriod(
      Dispatch<api::Endpoints, EndpointsHandler>(
          "Endpoints", &handlers_, [](EndpointsHandler* h, const api::Endpoints& e) { h->OnEndpointsAdd(e); },
          [](EndpointsHandler* h, const api::Endpoints& o, const api::Endpoints& n) { h->OnEndpointsUpdate(o, n); },
          [](EndpointsHandler* h, const api::Endpoints& e) { h->OnEndpointsDelete(e); }),
      resync);
}

void EndpointsConfig::Run(std::stop_token stop) {
  // The same wait as for services: a stop before the first list ends it without any synced call.
  RunFeed("endpoints", *informer_, stop, [this] {
    for (EndpointsHandler* h : handlers_) {
      UNICORV_V(3)("Calling handler.OnEndpointsSynced()");
      h->OnEndpointsSynced();
    }
  });
}

}  // namespace unicorv::pkg::proxy::config
