// One pod's sync: its API status from the runtime's view, whether it may
// run, killing it when it must not, its cgroup and data directories, then
// the runtime's convergence of its sandbox and containers. The pod workers
// call Sync on each pod's own thread.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "client/tools/record/event.h"
#include "client/util/flowcontrol/backoff.h"
#include "pkg/capabilities/capabilities.h"
#include "pkg/corvlet/cm/pod_container_manager.h"
#include "pkg/corvlet/container/runtime.h"
#include "pkg/corvlet/dirs/layout.h"
#include "pkg/corvlet/lifecycle/admission.h"
#include "pkg/corvlet/podstatus/phase.h"
#include "pkg/corvlet/podworkers/pod_workers.h"
#include "pkg/corvlet/status/status_store.h"
#include "pkg/corvlet/volumemanager/volume_waiter.h"
#include "pkg/util/bandwidth/shaper.h"

namespace unicorv::pkg::corvlet::podsync {

namespace v1 = ::unicorv::pkg::api::v1;

struct Deps {
  container::Runtime* runtime = nullptr;
  const dirs::Layout* layout = nullptr;
  podstatus::ReasonCache* reasons = nullptr;
  client::util::flowcontrol::Backoff* backoff = nullptr;
  // The agent's own privilege settings.
  capabilities::Capabilities allowed;
  podstatus::StatusInputs status_inputs;
  // Where the pod's API status is read and set (the status manager).
  status::StatusStore* statuses = nullptr;
  // Null without the QoS hierarchy.
  std::function<std::unique_ptr<cm::PodContainerManager>()> pod_containers;
  std::function<base::Status()> update_qos;
  std::function<std::vector<std::string>()> network_errors;
  std::function<std::vector<v1::Secret>(const v1::Pod&)> pull_secrets;
  // Static pods: keeps the mirror pod in step; null for none.
  std::function<void(const v1::Pod&, const v1::Pod* mirror)> sync_mirror;
  // Null: the pod has no volumes to wait for.
  volumemanager::VolumeWaiter* volumes = nullptr;
  // The agent's soft admission (a refused pod is killed but stays); null:
  // every pod may run.
  std::function<lifecycle::PodAdmitResult(const v1::Pod&)> soft_admit;
  // After a sync started a container: the pod's runtime status once the
  // status cache holds it (the runtime relisted at once); none: the next
  // relist's sync reports it. Null: never asked.
  std::function<std::optional<container::PodStatus>(const std::string& uid)> relisted_status;
  // The pod's events (a failed mount, bandwidth asked for but not shaped);
  // null: none recorded.
  std::shared_ptr<client::tools::record::EventRecorder> recorder;
  // Whether the agent shapes the pods' bandwidth itself (no network plug-in
  // of its own that does), and with which shaper (null: none, which the
  // pod is told of). Null function: the agent shapes nothing.
  std::function<bool()> shaping_enabled;
  std::shared_ptr<::unicorv::pkg::util::bandwidth::BandwidthShaper> shaper;
};

class PodSyncer {
 public:
  explicit PodSyncer(Deps deps) : d_(std::move(deps)) {}
  base::Status Sync(const podworkers::SyncPodOptions& o);
  base::Status KillPod(const v1::Pod& pod, const container::PodStatus& status, std::optional<int64_t> grace);
  // What runs of a pod (the API pod may be gone: null); after a kill that
  // worked the QoS cgroups follow the pods left.
  base::Status KillRunningPod(const v1::Pod* pod, const container::Pod& running, std::optional<int64_t> grace);

 private:
  lifecycle::PodAdmitResult CanRun(const v1::Pod& pod);
  static bool StartedAContainer(const container::PodSyncResult& result);
  void ReportStarted(const v1::Pod& pod);
  base::Status ShapeBandwidth(const v1::Pod& pod, const v1::PodStatus& api_status);
  void PodEvent(const v1::Pod& pod, const std::string& type, const std::string& reason, const std::string& message);
  Deps d_;
};

}  // namespace unicorv::pkg::corvlet::podsync
