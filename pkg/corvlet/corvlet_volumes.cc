// The agent's volume manager: built over the agent's managers and started
// with its pod sources' readiness.
#include "pkg/corvlet/corvlet.h"

namespace unicorv::pkg::corvlet {

base::Result<VolumeHooks> Corvlet::StartVolumes(std::stop_token stop) {
  volumes::AgentVolumesDeps d;
  d.host.client = deps_.CorvClient;
  d.host.hostname = node_.NodeName;
  d.host.root_dir = node_.Runtime->RootDirectory;
  d.host.node_ip = node_.NodeIP;
  d.host.get_node = [this] { return GetNode(); };
  d.host.secrets = secrets_;
  d.host.config_maps = configmaps_;
  d.node_name = node_.NodeName;
  d.pods = pods_.get();
  status::Manager* statuses = statuses_.get();
  d.get_status = [statuses](const std::string& uid) { return statuses->GetPodStatus(uid); };
  d.runtime = [this] { return Runtime(); };
  d.recorder = deps_.Recorder;
  UNICORV_ASSIGN_OR_RETURN(volumes_, volumes::AgentVolumes::New(std::move(d)));
  config::SourcesReady* ready = sources_ready_.get();
  volumes_->Run([ready] { return ready->AllReady(); }, stop);
  volumes::AgentVolumes* v = volumes_.get();
  return VolumeHooks{
      .WaitForAttachAndMount = [v](const v1::Pod& pod) { return v->WaitForAttachAndMount(pod); },
      .MountedVolumes = [v](const std::string& uid) { return v->MountedVolumes(uid); },
      .ExtraSupplementalGroups = [v](const v1::Pod& pod) { return v->ExtraSupplementalGroups(pod); }};
}

}  // namespace unicorv::pkg::corvlet
