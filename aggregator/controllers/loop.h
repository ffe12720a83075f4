// The loop every aggregator controller runs: a named rate-limited queue of
// keys drained by workers, each key handed to the controller's sync; a
// failure is reported and the key retried with back-off.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/status.h"
#include "client/tools/cache/item.h"
#include "client/util/workqueue/rate_limiting_queue.h"
#include "client/util/workqueue/started_workers.h"

namespace unicorv::aggregator::controllers {

namespace workqueue = ::unicorv::client::util::workqueue;

// The queue with the default controller rate limiter.
std::shared_ptr<workqueue::RateLimitingInterface> NewQueue(const std::string& name);

// One step: take a key, sync it, Forget on success, else report
// "<key><failure_sep><error>" and AddRateLimited. False once the queue
// shuts down.
bool ProcessNextWorkItem(workqueue::RateLimitingInterface& queue, const std::function<base::Status(const std::string&)>& sync,
                         const char* failure_sep);

// Logs "Starting <what>", waits for the caches under `controller`, runs
// `workers` workers on the work queues' shared pool (each restarted 1 s
// after it returns) until the stop, then shuts the queue down and waits for
// their end; logs "Shutting down <what>".
// Crash handling covers the whole run.
void Run(const std::string& what, const std::string& controller, int workers, std::stop_token stop,
         workqueue::RateLimitingInterface& queue, const std::vector<std::function<bool()>>& synced,
         const std::function<base::Status(const std::string&)>& sync, const char* failure_sep);

// As Run, but returns at once, holding no thread while idle: the caches are
// checked on the clock's timers. Wait on the result returns, after stop, once
// the run ended; the caller keeps what `sync` uses alive until then.
std::shared_ptr<::unicorv::client::util::workqueue::StartedWorkers> Start(
    const std::string& what, const std::string& controller, int workers, std::stop_token stop,
    std::shared_ptr<workqueue::RateLimitingInterface> queue, std::vector<std::function<bool()>> synced,
    std::function<base::Status(const std::string&)> sync, const char* failure_sep);

// Logs "Waiting for caches to sync for <controller> controller" and waits
// for every check or the stop; false (reported as "Unable to sync caches
// for <controller> controller") when the stop came first.
bool WaitForCacheSync(const std::string& controller, std::stop_token stop, const std::vector<std::function<bool()>>& checks);

// The object of an event, or of the tombstone a missed delete left; null
// (logged at verbosity 2) for anything else. With `expected`, an object it
// refuses is dropped the same way: "Couldn't get object from tombstone
// <value>" for a bare one, "Tombstone contained unexpected object: <value>"
// inside a tombstone.
const machinery::runtime::Object* DeletedObject(
    const ::unicorv::client::tools::cache::Item& item,
    const std::function<bool(const machinery::runtime::Object&)>& expected = {});
// As DeletedObject for a controller that logs a dropped value as an error:
// "Couldn't get object from tombstone <value>" for a value that is neither
// an object `expected` takes nor a tombstone, "Tombstone contained object
// that is not expected <value>" for a tombstone whose object it refuses.
const machinery::runtime::Object* DeletedObjectOf(const ::unicorv::client::tools::cache::Item& item,
                                                  const std::function<bool(const machinery::runtime::Object&)>& expected);

}  // namespace unicorv::aggregator::controllers
