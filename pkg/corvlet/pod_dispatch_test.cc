// The hand-over's completion callback times failed syncs only: an update
// the workers never synced (stopped workers, a forgotten pod) is no failed
// sync and leaves the latency summary alone.
#include "pkg/corvlet/pod_dispatch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "pkg/corvlet/metrics/metrics.h"

namespace unicorv::pkg::corvlet {
namespace {

using namespace std::chrono_literals;

TEST(PodDispatch, OnlyFailedSyncsAreTimed) {
  struct Case {
    const char *what;
    bool close_workers;
    base::Status sync_result;
    uint64_t timed;
  };
  for (const auto &c : std::vector<Case>{
           {"a sync that fails", false, base::Unavailable("runtime down"), 1},
           {"a sync that succeeds", false, base::OkStatus(), 0},
           {"an update the stopped workers never sync", true, base::OkStatus(),
            0},
       }) {
    base::clock::FakeClock clock;
    podworkers::WorkQueue queue(clock);
    std::unique_ptr<container::Cache> cache = container::NewCache();
    cache->UpdateTime(clock.Now() + std::chrono::hours(1));
    std::promise<void> synced;
    bool once = false;
    auto workers = std::make_unique<podworkers::PodWorkers>(
        podworkers::PodWorkers::Options{
            .sync =
                [&](const podworkers::SyncPodOptions &) {
                  if (!once)
                    synced.set_value();
                  once = true;
                  return c.sync_result;
                },
            .cache = cache.get(),
            .queue = &queue,
            .clock = &clock});
    if (c.close_workers)
      workers->Close();
    pod::Manager pods(pod::NewBasicMirrorClient(nullptr), {});
    PodRuntimeDeps runtime;
    runtime.Pods = &pods;
    PodDispatch dispatch(
        {.runtime = &runtime, .workers = workers.get(), .cache = cache.get()});

    auto pod = std::make_shared<v1::Pod>();
    pod->ObjectMeta.Name = "web";
    pod->ObjectMeta.Namespace = "default";
    pod->ObjectMeta.UID = "uid-1";
    pods.AddPod(pod);
    auto timed = [] {
      return metrics::Get()
          .PodWorkerLatency->WithLabelValues({"update"})
          ->Snapshot()
          .count;
    };
    uint64_t before = timed();
    dispatch.SyncPod(pod, types::SyncPodType::Update,
                     std::chrono::steady_clock::now());
    if (!c.close_workers) {
      ASSERT_EQ(synced.get_future().wait_for(30s), std::future_status::ready)
          << c.what;
    }
    // The callback runs on the pool after the sync; the workers' end waits
    // for it.
    workers.reset();
    EXPECT_EQ(timed() - before, c.timed) << c.what;
  }
}

} // namespace
} // namespace unicorv::pkg::corvlet
