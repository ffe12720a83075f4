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
  queue.Done(*key);
  return true;
}

bool RunWorkers(const std::string& name, std::shared_ptr<workqueue::RateLimitingInterface> queue, int workers,
                std::function<bool()> synced, SyncFunc sync, std::stop_token stop) {
  base::LogInfo("Starting {}", name);
  std::optional<workqueue::PoolWorkers> pool_workers;
  struct Finish {
    const std::string& name;
    workqueue::RateLimitingInterface& queue;
    std::optional<workqueue::PoolWorkers>& pool_workers;
    ~Finish() {
      queue.ShutDown();
      pool_workers.reset();  // waits for every worker's end
      base::LogInfo("Shutting down {}", name);
    }
  } finish{name, *queue, pool_workers};
  if (!::unicorv::client::tools::cache::WaitForCacheSync(stop, {synced})) return false;
  pool_workers.emplace(std::vector<workqueue::WorkerLoop>{{queue, [queue, sync] { return ProcessNextWorkItem(*queue, sync); }}},
                       workers, stop);
  base::Mutex mu;
  base::CondVar cv;
  base::MutexLock l(mu);
  cv.Wait(l, stop, [] { return false; });
  return true;
}

}  // namespace unicorv::extensions_server::controller
