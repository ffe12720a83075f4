// The agent's volumes: its plug-in registry and volume host, its mounter
// and its volume manager, with the three hooks a pod's sync and its
// containers' run options use.
//
// Thread safety: the hooks may be called from any thread after New.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "pkg/corvlet/container/runtime.h"
#include "pkg/corvlet/runopts/runopts.h"
#include "pkg/corvlet/volumemanager/volume_manager.h"
#include "pkg/corvlet/volumemanager/volume_waiter.h"
#include "pkg/corvlet/volumes/volume_host.h"

namespace unicorv::pkg::corvlet::volumes {

struct AgentVolumesDeps {
  HostDeps host;  // a null mounter: the host's own
  std::string node_name;
  // The pod manager's view.
  std::function<std::vector<std::shared_ptr<v1::Pod>>()> get_pods;
  std::function<std::shared_ptr<v1::Pod>(const std::string& uid)> get_pod_by_uid;
  std::function<std::optional<v1::PodStatus>(const std::string& uid)> get_status;
  // The runtime, once it exists (null until then: no pod is removed);
  // unset: no pod's containers run.
  std::function<container::Runtime*()> runtime;
  std::shared_ptr<client::tools::record::EventRecorder> recorder;
  bool keep_terminated_pod_volumes = false;
  // The attach/detach controller attaches this node's volumes: the agent
  // waits for the node status to list them instead of attaching itself.
  bool controller_attach_detach_enabled = false;
  // Each volume's mounter is asked whether the node can mount it first.
  bool check_node_capabilities_before_mount = false;
  // The plug-ins to register (ProbeVolumePlugins of plugins.h for the node's).
  std::vector<std::shared_ptr<volume::VolumePlugin>> plugins;
};

class AgentVolumes : public volumemanager::VolumeWaiter {
 public:
  static base::Result<std::unique_ptr<AgentVolumes>> New(AgentVolumesDeps deps);

  void Run(std::function<bool()> sources_ready, std::stop_token stop) { manager_->Run(std::move(sources_ready), stop); }
  // Ends the manager's loops (they read the runtime); the hooks still answer.
  void Stop() { manager_->Stop(); }
  base::Status WaitForAttachAndMount(const v1::Pod& pod) override { return manager_->WaitForAttachAndMount(pod); }
  // The pod's mounted volumes as the run options take them.
  runopts::VolumeMap MountedVolumes(const std::string& uid) const;
  // The usage of the pod's mounted volumes by name, from their plug-ins'
  // metrics (what the agent's statistics report); a volume its plug-in
  // cannot measure is left out.
  std::map<std::string, volume::Metrics> VolumeStats(const std::string& uid) const;
  // What measures each of the pod's mounted volumes, by name; none while
  // the pod has no volume mounted, so that its last statistics stay.
  std::optional<std::map<std::string, std::shared_ptr<volume::MetricsProvider>>> MetricsProviders(
      const std::string& uid) const;
  std::vector<int64_t> ExtraSupplementalGroups(const v1::Pod& pod) const {
    return manager_->GetExtraSupplementalGroupsForPod(pod);
  }
  volumemanager::VolumeManager& Manager() { return *manager_; }
  CorvletVolumeHost& Host() { return *host_; }

 private:
  std::unique_ptr<mount::Interface> mounter_;
  std::unique_ptr<CorvletVolumeHost> host_;
  std::unique_ptr<volumemanager::VolumeManager> manager_;
};

}  // namespace unicorv::pkg::corvlet::volumes
