#include "extensions-server/controller/worker.h"

#include <thread>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"
#include "client/tools/cache/controller.h"
#include "machinery/util/runtime/runtime.h"
#include "machinery/util/wait/wait.h"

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
  std::vector<std::jthread> threads;
  struct Finish {
    const std::string& name;
    workqueue::RateLimitingInterface& queue;
    std::vector<std::jthread>& threads;
    ~Finish() {
      queue.ShutDown();
      for (auto& t : threads) t.join();
      base::LogInfo("Shutting down {}", name);
    }
  } finish{name, *queue, threads};
  if (!::unicorv::client::tools::cache::WaitForCacheSync(stop, {synced})) return false;
  for (int i = 0; i < workers; ++i) {
    threads.emplace_back([queue, sync, stop] {
      machinery::util::wait::Until(
          [&] {
            while (ProcessNextWorkItem(*queue, sync)) {
            }
          },
          std::chrono::seconds(1), stop);
    });
  }
  base::Mutex mu;
  base::CondVar cv;
  base::MutexLock l(mu);
  cv.Wait(l, stop, [] { return false; });
  return true;
}

}  // namespace unicorv::extensions_server::controller
