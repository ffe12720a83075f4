// One pod's sync: its API status from the runtime's view, whether it may
// run, killing it when it must not, its cgroup and data directories, then
// the runtime's convergence of its sandbox and containers. The pod workers
// call Sync on each pod's own thread.
#pragma once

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

// The pod's cgroups: its own below the QoS tiers, and the tiers after a
// pod came or went.
class PodCgroups {
 public:
  virtual ~PodCgroups() = default;
  virtual std::unique_ptr<cm::PodContainerManager> NewPodContainerManager() = 0;
  virtual base::Status UpdateQOSCgroups() = 0;
};

// What the agent's pod sources and admission say of a pod.
class PodSources {
 public:
  virtual ~PodSources() = default;
  // The pod's image pull secrets (those that can be read).
  virtual std::vector<v1::Secret> PullSecrets(const v1::Pod& pod) = 0;
  // The agent's soft admission: a refused pod is killed but stays.
  virtual lifecycle::PodAdmitResult SoftAdmit(const v1::Pod& pod) = 0;
};

// What the runtime side knows beyond the pod's own status.
class RuntimeView {
 public:
  virtual ~RuntimeView() = default;
  // Why the pods' network is not ready; empty when it is.
  virtual std::vector<std::string> NetworkErrors() = 0;
  // After a sync started a container: the pod's runtime status once the
  // status cache holds it (the runtime relisted at once); none: the next
  // relist's sync reports it.
  virtual std::optional<container::PodStatus> RelistedStatus(const std::string& uid) = 0;
  // Whether the agent shapes the pods' bandwidth itself (no network plug-in
  // of its own that does).
  virtual bool ShapingEnabled() = 0;
};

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
  PodCgroups* cgroups = nullptr;
  // Null: no pull secrets, no mirror pods, every pod may run.
  PodSources* sources = nullptr;
  // Null: the network is taken as ready, nothing is relisted after a start
  // (the next relist's sync reports it) and the agent shapes nothing.
  RuntimeView* runtime_view = nullptr;
  // Null: the pod has no volumes to wait for.
  volumemanager::VolumeWaiter* volumes = nullptr;
  // The pod's events (a failed mount, bandwidth asked for but not shaped);
  // null: none recorded.
  std::shared_ptr<client::tools::record::EventRecorder> recorder;
  // The shaper the agent shapes with when it does (null: none, which the
  // pod is told of).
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
  // The pod's API status as a sync would make it, from the runtime's view
  // asked now (for a pod the status manager holds nothing for yet).
  base::Result<v1::PodStatus> RuntimeAPIStatus(const v1::Pod& pod) const;

 private:
  lifecycle::PodAdmitResult CanRun(const v1::Pod& pod);
  // The status the API status is generated from: the pod's own, with the
  // "PodScheduled" condition it keeps from one sync to the next.
  v1::PodStatus StatusRecord(const v1::Pod& pod) const;
  static bool StartedAContainer(const container::PodSyncResult& result);
  void ReportStarted(const v1::Pod& pod);
  base::Status ShapeBandwidth(const v1::Pod& pod, const v1::PodStatus& api_status);
  void PodEvent(const v1::Pod& pod, const std::string& type, const std::string& reason, const std::string& message);
  Deps d_;
};

}  // namespace unicorv::pkg::corvlet::podsync
