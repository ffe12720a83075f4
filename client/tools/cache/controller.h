// The informer controller: a reflector fills a queue (normally a delta FIFO)
// and a process loop pops it one key at a time. NewInformer pairs it with a
// plain store and one handler called on the process thread.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include "base/source_location.h"
#include <stop_token>
#include <string>

#include "base/clock/clock.h"
#include "base/status.h"
#include "client/tools/cache/delta_fifo.h"
#include "client/tools/cache/listwatch.h"
#include "client/tools/cache/reflector.h"

namespace unicorv::client::tools::cache {

// Handlers of add, update and delete notifications. OnDelete may get a
// DeletedFinalStateUnknown when the deletion itself was missed. Objects are
// the cache's own: read only.
class ResourceEventHandler {
 public:
  virtual ~ResourceEventHandler() = default;
  virtual void OnAdd(const Item& obj) = 0;
  virtual void OnUpdate(const Item& old_obj, const Item& new_obj) = 0;
  virtual void OnDelete(const Item& obj) = 0;
};

// Calls the functions that are set.
struct ResourceEventHandlerFuncs final : ResourceEventHandler {
  std::function<void(const Item&)> AddFunc;
  std::function<void(const Item&, const Item&)> UpdateFunc;
  std::function<void(const Item&)> DeleteFunc;
  void OnAdd(const Item& obj) override {
    if (AddFunc) AddFunc(obj);
  }
  void OnUpdate(const Item& o, const Item& n) override {
    if (UpdateFunc) UpdateFunc(o, n);
  }
  void OnDelete(const Item& obj) override {
    if (DeleteFunc) DeleteFunc(obj);
  }
};

// Passes on only what the filter accepts; an update that enters the filter
// is an add, one that leaves it a delete of the old object.
struct FilteringResourceEventHandler final : ResourceEventHandler {
  FilteringResourceEventHandler(std::function<bool(const Item&)> f, std::shared_ptr<ResourceEventHandler> h)
      : FilterFunc(std::move(f)), Handler(std::move(h)) {}
  void OnAdd(const Item& obj) override;
  void OnUpdate(const Item& old_obj, const Item& new_obj) override;
  void OnDelete(const Item& obj) override;
  std::function<bool(const Item&)> FilterFunc;
  std::shared_ptr<ResourceEventHandler> Handler;
};

struct ControllerConfig {
  std::shared_ptr<Queue> queue;
  std::shared_ptr<ListerWatcher> lister_watcher;
  // Called for every popped item (a Deltas for a delta FIFO).
  std::function<base::Status(const Item&)> process;
  const machinery::reflect::TypeInfo* object_type = nullptr;
  base::clock::Duration full_resync_period{0};
  std::function<bool()> should_resync;
  // Put an item back when process fails, and report the failure; without
  // it a failed item is dropped unreported.
  bool retry_on_error = false;
  base::SourceLocation where = base::SourceLocation::Current();
};

class Controller {
 public:
  virtual ~Controller() = default;
  virtual bool HasSynced() = 0;
  virtual std::string LastSyncResourceVersion() = 0;
  // Blocks until `stop`; refuses a stop already given.
  virtual base::Status Run(std::stop_token stop) = 0;
  // Run that returns at once: the queue's items are processed in turns on
  // the shared delivery threads (`process` must not block) until `stop`.
  // The controller's end waits for a turn under way.
  virtual base::Status Start(std::stop_token stop) = 0;
  // After Start's stop: waits for a turn under way; none starts afterwards.
  virtual void Wait() = 0;
};

// `clock` null: the real clock.
std::unique_ptr<Controller> NewController(ControllerConfig config, base::clock::Clock* clock = nullptr);

// A store kept by a controller whose handler runs on the process thread.
struct Informer {
  std::shared_ptr<Store> store;
  std::unique_ptr<Controller> controller;
};
Informer NewInformer(std::shared_ptr<ListerWatcher> lw, const machinery::reflect::TypeInfo* object_type,
                     base::clock::Duration resync_period, std::shared_ptr<ResourceEventHandler> handler,
                     base::clock::Clock* clock = nullptr, base::SourceLocation where = base::SourceLocation::Current());

// True once every check passes (polled every 100ms, first after 100ms);
// when `stop` comes, one last pass decides.
bool WaitForCacheSync(std::stop_token stop, const std::vector<std::function<bool()>>& checks);

// The same, told in the log under the waiter's name ("Waiting for caches to
// sync for <name> controller", then synced or unable); false (and the
// error handled) when `stop` comes first.
bool WaitForNamedCacheSync(const std::string& name, std::stop_token stop,
                           const std::vector<std::function<bool()>>& checks);

}  // namespace unicorv::client::tools::cache
