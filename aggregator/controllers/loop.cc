/*
 * Drives a controller's work: workers take string keys off a rate-limited queue, hand each to a
 * sync callback and queue it again when that fails. Start packs the queue and the single-step
 * function into a worker loop and returns a handle; Run is Start plus a wait, under crash
 * handling. The two functions for deleted objects unwrap delete events, so that event handlers can
 * turn them into keys. The queue is the state that handlers and workers share.
 */
#include "aggregator/controllers/loop.h"

#include <memory>

#include "base/log.h"
#include "client/tools/cache/controller.h"
#include "client/util/workqueue/pool_workers.h"
#include "machinery/util/runtime/runtime.h"

namespace unicorv::aggregator::controllers {

namespace runtime = ::unicorv::machinery::util::runtime;

std::shared_ptr<workqueue::RateLimitingInterface> NewQueue(const std::string& name) {
  return workqueue::NewNamedRateLimitingQueue(workqueue::DefaultControllerRateLimiter(), name);
}

bool ProcessNextWorkItem(workqueue::RateLimitingInterface& queue, const std::function<base::Status(const std::string&)>& sync,
                         const char* failure_sep) {
  // Get and Done come in pairs: once a key is out, no path may leave this function before the Done
  // at the end.
  std::optional<std::string> key = queue.Get();
  if (!key) return false;
  base::Status st = sync(*key);
  if (st.ok()) {
    queue.Forget(*key);
  } else {
    // The status code is kept and the message is rebuilt, so key "a", separator " failed with: "
    // and cause "gone" give "a failed with: gone".
    runtime::HandleError(base::Status(st.code(), *key + failure_sep + st.message()));
    queue.AddRateLimited(*key);
  }
  queue.Done(*key);
  return true;
}

std::shared_ptr<::unicorv::client::util::workqueue::StartedWorkers> Start(
    const std::string& what, const std::string& controller, int workers, std::stop_token stop,
    std::shared_ptr<workqueue::RateLimitingInterface> queue, std::vector<std::function<bool()>> synced,
    std::function<base::Status(const std::string&)> sync, const char* failure_sep) {
  // The plain pointer is taken before `queue` is moved into the loop entry, as the moved-from
  // pointer would be null. The lambda may use it because the owning pointer travels in the same
  // entry.
  workqueue::RateLimitingInterface* q = queue.get();
  return ::unicorv::client::util::workqueue::StartWorkers(
      {.starting = "Starting " + what,
       .shutting = "Shutting down " + what,
       .cache = controller,
       .sync_failure = base::Code::kUnavailable,
       .workers = workers,
       .synced = std::move(synced),
       .loops = {{std::move(queue),
                  [q, sync = std::move(sync), failure_sep] { return ProcessNextWorkItem(*q, sync, failure_sep); }}}},
      std::move(stop));
}

void Run(const std::string& what, const std::string& controller, int workers, std::stop_token stop,
         workqueue::RateLimitingInterface& queue, const std::vector<std::function<bool()>>& synced,
         const std::function<base::Status(const std::string&)>& sync, const char* failure_sep) {
  runtime::HandleCrash([&] {
    // The queue is the caller's; the workers have all ended before Run returns.
    std::shared_ptr<workqueue::RateLimitingInterface> shared(std::shared_ptr<void>(), &queue);
    // `shared` points at the caller's queue but owns nothing, so dropping it deletes nothing. That
    // holds only because Wait blocks here until the workers are done with the queue.
    Start(what, controller, workers, std::move(stop), shared, synced, sync, failure_sep)->Wait();
  });
}

bool WaitForCacheSync(const std::string& controller, std::stop_token stop, const std::vector<std::function<bool()>>& checks) {
  base::LogInfo("Waiting for caches to sync for {} controller", controller);
  if (!::unicorv::client::tools::cache::WaitForCacheSync(stop, checks)) {
    runtime::HandleError(base::Unavailable("Unable to sync caches for " + controller + " controller"));
    return false;
  }
  base::LogInfo("Caches are synced for {} controller", controller);
  return true;
}

const machinery::runtime::Object* DeletedObject(
    const ::unicorv::client::tools::cache::Item& item,
    const std::function<bool(const machinery::runtime::Object&)>& expected) {
  if (const auto* t = item.tombstone()) {
    const machinery::runtime::Object* o = t->Obj.object();
    // `expected` may be empty here and then takes every object; calling an empty std::function
    // would throw, hence the test before the call.
    if (o == nullptr || (expected && !expected(*o))) {
      UNICORV_V(2)("Tombstone contained unexpected object: {}", t->Obj.Describe());
      return nullptr;
    }
    return o;
  }
  const machinery::runtime::Object* o = item.object();
  if (o == nullptr || (expected && !expected(*o))) {
    UNICORV_V(2)("Couldn't get object from tombstone {}", item.Describe());
    return nullptr;
  }
  return o;
}

const machinery::runtime::Object* DeletedObjectOf(const ::unicorv::client::tools::cache::Item& item,
                                                  const std::function<bool(const machinery::runtime::Object&)>& expected) {
  if (const auto* t = item.tombstone()) {
    const machinery::runtime::Object* o = t->Obj.object();
    // Unlike DeletedObject, this calls `expected` without testing it, so callers must pass a real
    // predicate. It still never sees a null object.
    if (o == nullptr || !expected(*o)) {
      base::LogError("Tombstone contained object that is not expected {}", item.Describe());
      return nullptr;
    }
    return o;
  }
  const machinery::runtime::Object* o = item.object();
  if (o == nullptr || !expected(*o)) {
    base::LogError("Couldn't get object from tombstone {}", item.Describe());
    return nullptr;
  }
  return o;
}

}  // namespace unicorv::aggregator::controllers
