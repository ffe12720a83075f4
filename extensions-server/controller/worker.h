// The run loop the custom resource server's controllers share: wait for the
// informer caches, run workers that drain a rate-limited queue (a worker
// that returns is restarted after a second), block until stop, then shut
// the queue down and join the workers.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "base/status.h"
#include "machinery/util/errors/errors.h"
#include "client/util/workqueue/rate_limiting_queue.h"
#include "client/util/workqueue/started_workers.h"

namespace unicorv::extensions_server::controller {

using SyncFunc = std::function<::unicorv::machinery::util::errors::Error(const std::string& key)>;

// One key: sync it; a failure is reported ("<key> failed with: <error>")
// and the key re-added with back-off, success forgets its back-off. False
// once the queue is shut down.
bool ProcessNextWorkItem(::unicorv::client::util::workqueue::RateLimitingInterface& queue, const SyncFunc& sync);

// Logs "Starting <name>" and "Shutting down <name>". Returns false, having
// started nothing, when `stop` comes before the caches synced.
bool RunWorkers(const std::string& name, std::shared_ptr<::unicorv::client::util::workqueue::RateLimitingInterface> queue,
                int workers, std::function<bool()> synced, SyncFunc sync, std::stop_token stop);

// As RunWorkers, but returns at once, holding no thread while idle (the
// caches are checked on the clock's timers). Wait on the result returns,
// after stop, once the run ended; `unsynced` is called then when the caches
// never synced.
std::shared_ptr<::unicorv::client::util::workqueue::StartedWorkers> StartWorkers(
    const std::string& name, std::shared_ptr<::unicorv::client::util::workqueue::RateLimitingInterface> queue,
    int workers, std::function<bool()> synced, SyncFunc sync, std::stop_token stop,
    std::function<void()> unsynced = nullptr);

}  // namespace unicorv::extensions_server::controller
