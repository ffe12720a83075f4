// The agent's volume manager: built over the agent's managers before the
// pod runtime (whose syncs use its hooks), started once the runtime exists
// (its populator lists the runtime's pods).
#include "pkg/corvlet/corvlet.h"
#include "pkg/util/io/io.h"
#include "pkg/util/mount/mount.h"

namespace unicorv::pkg::corvlet {

namespace {

// An absent or negative measure stays absent. Cast straight to unsigned, a -1 would be reported as
// 18446744073709551615.
std::optional<uint64_t> Unsigned(const std::optional<int64_t>& v) {
  if (!v || *v < 0) return std::nullopt;
  return static_cast<uint64_t>(*v);
}

// The volume plug-ins' measures as statistics records.
std::vector<stats::VolumeStat> PodVolumeStats(const std::map<std::string, volume::Metrics>& metrics) {
  std::vector<stats::VolumeStat> out;
  for (const auto& [name, m] : metrics) {
    stats::VolumeStat v{.Name = name};
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(m.Time.time_since_epoch()).count();
    // The seconds part is 0 and the whole time since the epoch goes in the nanoseconds part.
    v.Fs.Time = metav1::Time::Unix(0, ns);
    v.Fs.UsedBytes = Unsigned(m.Used);
    v.Fs.CapacityBytes = Unsigned(m.Capacity);
    v.Fs.AvailableBytes = Unsigned(m.Available);
    v.Fs.InodesUsed = Unsigned(m.InodesUsed);
    v.Fs.Inodes = Unsigned(m.Inodes);
    v.Fs.InodesFree = Unsigned(m.InodesFree);
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace

// The hooks returned here hold a bare pointer to volumes_, so they work only as long as that
// object is neither destroyed nor replaced.
base::Result<VolumeHooks> Corvlet::NewVolumes() {
  volumes::AgentVolumesDeps d;
  d.host.client = deps_.CorvClient;
  d.host.hostname = HostName();
  d.host.root_dir = node_.Runtime->RootDirectory;
  d.host.node_ip = node_.NodeIP;
  d.host.host_ip = [this] { return HostIPAnyWay(); };
  d.host.get_node = [this] { return GetNodeAnyWay(); };
  d.host.get_secret = volumes::SecretsFrom(secrets_);
  d.host.get_config_map = volumes::ConfigMapsFrom(configmaps_);
  // A default writer or mounter is stored back into deps_, because the host gets only bare
  // pointers and something must go on owning the objects.
  if (!deps_.Writer) deps_.Writer = std::make_shared<::unicorv::pkg::util::io::StdWriter>();
  d.host.writer = deps_.Writer.get();
  if (!deps_.Mounter) deps_.Mounter = std::make_shared<::unicorv::pkg::util::mount::Mounter>(config_.ExperimentalMounterPath);
  d.host.mounter = deps_.Mounter.get();
  d.check_node_capabilities_before_mount = config_.ExperimentalCheckNodeCapabilitiesBeforeMount;
  d.host.cloud = node_status_.Cloud();
  d.node_name = node_.NodeName;
  d.keep_terminated_pod_volumes = config_.KeepTerminatedPodVolumes;
  // The lookups below hold bare pointers to the pod and status managers, so both must be set
  // before this method runs and must outlive volumes_.
  pod::Manager* pods = pods_.get();
  d.get_pods = [pods] { return pods->GetPods(); };
  d.get_pod_by_uid = [pods](const std::string& uid) { return pods->GetPodByUID(uid); };
  status::Manager* statuses = statuses_.get();
  d.get_status = [statuses](const std::string& uid) { return statuses->GetPodStatus(uid); };
  // Asked for at each call and not read now: this method runs before the runtime is made.
  d.runtime = [this] { return Runtime(); };
  d.recorder = deps_.Recorder;
  d.plugins = deps_.VolumePlugins;
  UNICORV_ASSIGN_OR_RETURN(volumes_, volumes::AgentVolumes::New(std::move(d)));
  volumes::AgentVolumes* v = volumes_.get();
  return VolumeHooks{
      .MountedVolumes = [v](const std::string& uid) { return v->MountedVolumes(uid); },
      .ExtraSupplementalGroups = [v](const v1::Pod& pod) { return v->ExtraSupplementalGroups(pod); },
      .VolumeStats = [v](const std::string& uid) { return PodVolumeStats(v->VolumeStats(uid)); }};
}

void Corvlet::StartVolumes(std::stop_token stop) {
  // Without a volume manager, as when NewVolumes was not run or failed, starting does nothing.
  if (!volumes_) return;
  // The lambda keeps this bare pointer, so sources_ready_ must live as long as volumes_ may call
  // it.
  config::SourcesReady* ready = sources_ready_.get();
  volumes_->Run([ready] { return ready->AllReady(); }, stop);
}

}  // namespace unicorv::pkg::corvlet
