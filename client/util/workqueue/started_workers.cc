#include "client/util/workqueue/started_workers.h"

#include <fmt/format.h>

#include <chrono>

#include "base/log.h"
#include "machinery/util/runtime/runtime.h"

namespace unicorv::client::util::workqueue {

namespace {

void ShutDownQueues(const WorkerRun& run) {
  for (const auto& loop : run.loops) loop.queue->ShutDown();
}

bool AllSynced(const WorkerRun& run) {
  for (const auto& check : run.synced) {
    if (!check()) return false;
  }
  return true;
}

// As WaitForCacheSync polls.
constexpr auto kSyncCheck = std::chrono::milliseconds(100);

}  // namespace

StartedWorkers::StartedWorkers(WorkerRun run, std::stop_token stop, base::clock::Clock& clk)
    : run_(std::move(run)), stop_(std::move(stop)), clk_(clk) {}

StartedWorkers::~StartedWorkers() {
  on_stop_.reset();
  // Dropped without Wait: the workers end with their queues.
  ShutDownQueues(run_);
}

void StartedWorkers::Begin() {
  if (!run_.starting.empty()) base::LogInfo("{}", run_.starting);
  if (!run_.cache.empty()) base::LogInfo("Waiting for caches to sync for {} controller", run_.cache);
  {
    base::MutexLock l(mu_);
    std::weak_ptr<StartedWorkers> weak = weak_from_this();
    sync_check_ = std::make_unique<machinery::util::wait::Periodic>(
        [weak] {
          if (auto self = weak.lock()) self->CheckSync();
        },
        machinery::util::wait::Periodic::Options{.period = kSyncCheck, .now = false}, clk_, stop_);
  }
  // Last: it may run here at once, with the stop already requested.
  on_stop_ = std::make_unique<std::stop_callback<std::function<void()>>>(stop_, std::function<void()>([this] {
    ShutDownQueues(run_);
    base::MutexLock l(mu_);
    stopped_ = true;
    cv_.NotifyAll();
  }));
}

void StartedWorkers::CheckSync() {
  {
    base::MutexLock l(mu_);
    if (stopped_ || synced_) return;
  }
  // Without our lock, so a stop is never held up by a check; Wait lets a
  // check under way end before its last pass.
  if (!AllSynced(run_)) return;
  base::MutexLock l(mu_);
  if (stopped_ || synced_) return;
  StartLocked();
  // From inside its own run: returns at once, and no check runs again.
  if (sync_check_) sync_check_->Stop();
}

void StartedWorkers::StartLocked() {
  UNICORV_V(4)("caches populated");
  if (!run_.cache.empty()) base::LogInfo("Caches are synced for {} controller", run_.cache);
  synced_ = true;
  if (run_.on_synced) run_.on_synced();
  workers_ = std::make_unique<PoolWorkers>(run_.loops, run_.workers, stop_);
  for (const auto& e : run_.every) {
    every_.push_back(std::make_unique<machinery::util::wait::Periodic>(
        e.f, machinery::util::wait::Periodic::Options{.period = e.period}, clk_, stop_));
  }
  // A fault in a one-off pass is reported as the workers' are, then raised
  // again; the thread would otherwise end the process unreported.
  for (const auto& extra : run_.extra) {
    extra_.emplace_back([extra] { machinery::util::runtime::HandleCrash(extra); });
  }
}

bool StartedWorkers::Synced() const {
  base::MutexLock l(mu_);
  return synced_;
}

void StartedWorkers::Wait() {
  std::unique_ptr<machinery::util::wait::Periodic> check;
  {
    base::MutexLock l(mu_);
    if (waiting_) {
      cv_.Wait(l, [this]() REQUIRES(mu_) { return ended_; });
      return;
    }
    waiting_ = true;
    cv_.Wait(l, [this]() REQUIRES(mu_) { return stopped_; });
    check = std::move(sync_check_);
  }
  // Lets a check under way end (it may start the workers).
  check.reset();
  std::unique_ptr<PoolWorkers> workers;
  std::vector<std::unique_ptr<machinery::util::wait::Periodic>> every;
  std::vector<std::jthread> extra;
  bool unsynced = false;
  {
    base::MutexLock l(mu_);
    if (!synced_) {
      // A stop still gets this last pass: caches that synced meanwhile count.
      if (AllSynced(run_)) {
        StartLocked();
      } else {
        UNICORV_V(2)("stop requested");
        if (!run_.cache.empty()) {
          machinery::util::runtime::HandleError(
              base::Status(run_.sync_failure, fmt::format("Unable to sync caches for {} controller", run_.cache)));
        }
        unsynced = true;
      }
    }
    workers = std::move(workers_);
    every = std::move(every_);
    extra = std::move(extra_);
  }
  for (auto& t : extra) t.join();
  if (workers) workers->Wait();
  every.clear();
  if (unsynced && run_.on_unsynced) run_.on_unsynced();
  if (run_.on_end) run_.on_end();
  if (!run_.shutting.empty()) base::LogInfo("{}", run_.shutting);
  ShutDownQueues(run_);
  base::MutexLock l(mu_);
  ended_ = true;
  cv_.NotifyAll();
}

std::shared_ptr<StartedWorkers> StartWorkers(WorkerRun run, std::stop_token stop, base::clock::Clock& clk) {
  auto started = std::make_shared<StartedWorkers>(std::move(run), std::move(stop), clk);
  started->Begin();
  return started;
}

}  // namespace unicorv::client::util::workqueue
