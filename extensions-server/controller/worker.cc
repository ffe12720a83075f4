/*
 * Runs a controller's queue workers: each step takes a key, syncs it and settles its back-off, and
 * the shared worker helper repeats the step until the queue is shut down. RunWorkers is
 * StartWorkers plus a wait, so both have the same start, stop and cache check.
 */
#include "extensions-server/controller/worker.h"

#include <optional>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"
#include "client/tools/cache/controller.h"
#include "client/util/workqueue/pool_workers.h"
#include "machinery/util/runtime/runtime.h"

namespace unicorv::extensions_server::controller {

namespace workqueue = ::unicorv::client::util::workqueue;
namespace uruntime = ::unicorv::machinery::util::runtime;

bool ProcessNextWorkItem(workqueue::RateLimitingInterface& queue, const SyncFunc& sync) {
  std::optional<std::string> key = queue.Get();
  if (!key) return false;
  base::Status st = sync(*key).ToStatus();
  if (st.ok()) {
    queue.Forget(*key);
  } else {
    uruntime::HandleError(base::Status(st.code(), *key + " failed with: " + std::string(st.message())));
    queue.AddRateLimited(*key);
  }
  // Done comes after both outcomes, because the queue does not hand a key out again while it is
  // still marked as in process.
  queue.Done(*key);
  return true;
}

std::shared_ptr<::unicorv::client::util::workqueue::StartedWorkers> StartWorkers(
    const std::string& name, std::shared_ptr<workqueue::RateLimitingInterface> queue, int workers,
    std::function<bool()> synced, SyncFunc sync, std::stop_token stop, std::function<void()> unsynced) {
  // The raw pointer is taken before the queue is moved into the loop entry, whose shared pointer
  // sits beside the step that uses it.
  workqueue::RateLimitingInterface* q = queue.get();
  return ::unicorv::client::util::workqueue::StartWorkers(
      {.starting = "Starting " + name,
       .shutting = "Shutting down " + name,
       .workers = workers,
       .synced = {std::move(synced)},
       .loops = {{std::move(queue), [q, sync = std::move(sync)] { return ProcessNextWorkItem(*q, sync); }}},
       .on_unsynced = std::move(unsynced)},
      std::move(stop));
}

bool RunWorkers(const std::string& name, std::shared_ptr<workqueue::RateLimitingInterface> queue, int workers,
                std::function<bool()> synced, SyncFunc sync, std::stop_token stop) {
  auto started = StartWorkers(name, std::move(queue), workers, std::move(synced), std::move(sync), std::move(stop));
  started->Wait();
  return started->Synced();
}

}  // namespace unicorv::extensions_server::controller
