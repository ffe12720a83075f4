// Stopping pods, their containers' lifecycle hooks and the per-container
// events of a pod's life. Pre-stop hooks that outlive their kill go on in
// tasks of their own, which the runtime waits for before it goes.
//
// Thread safety: any thread; the task count is under its lock.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "base/status.h"
#include "pkg/corvlet/rkt/core.h"
#include "pkg/corvlet/rkt/pod_network.h"

namespace unicorv::pkg::corvlet::rkt {

class PodLifecycle {
 public:
  // `runner` runs the hooks; all outlive the stage.
  PodLifecycle(Core& core, PodNetwork& network, lifecycle::HandlerRunner& runner)
      : core_(core), network_(network), runner_(runner) {}

  base::Status KillPod(const v1::Pod* pod, const container::Pod& running_pod,
                       std::optional<int64_t> grace_period_override);
  base::Status RunLifecycleHooks(const v1::Pod& pod, const container::Pod& runtime_pod, const std::string& type);
  void GenerateEvents(const container::Pod& runtime_pod, const std::string& reason, const base::Status& failure);
  // Waits for the pre-stop tasks still running (each hook has its own time
  // limit).
  void WaitTasks();

 private:
  base::Status RunPostStartHook(const container::ContainerID& id, const v1::Pod& pod, const v1::Container& c);
  base::Status RunPreStopHook(const container::ContainerID& id, const v1::Pod& pod, const v1::Container& c);
  void WaitPreStopHooks(const v1::Pod& pod, const container::Pod& running);

  Core& core_;
  PodNetwork& network_;
  lifecycle::HandlerRunner& runner_;
  std::mutex tasks_mu_;
  std::condition_variable tasks_cv_;
  int tasks_ = 0;
};

}  // namespace unicorv::pkg::corvlet::rkt
