/*
 * Builds the agent's volume stack and turns the volume manager's view of a pod into what the run
 * options and the statistics take. New sets up the mounter, then the plug-in host, then the
 * manager, each using the ones before it. After that the queries hold no state of their own: each
 * asks the manager for the pod's mounted volumes afresh and converts the answer.
 */
#include "pkg/corvlet/volumes/agent_volumes.h"

#include "pkg/util/mount/mount.h"
#include "pkg/volume/util/util.h"

namespace unicorv::pkg::corvlet::volumes {
namespace {

// A volume manager's mounter as the run options see it.
class RunMounter final : public runopts::Mounter {
 public:
  explicit RunMounter(std::shared_ptr<volume::Mounter> m) : m_(std::move(m)) {}
  // The helper reports an empty path as an error, so a container's mount fails instead of going
  // ahead without a host path.
  base::Result<std::string> GetPath() const override { return volume::util::GetPath(*m_); }
  Attributes GetAttributes() const override {
    auto a = m_->GetAttributes();
    // Filled by position, so the order must follow the fields of Attributes.
    return {a.ReadOnly, a.Managed, a.SupportsSELinux};
  }

 private:
  // Shared, so the mounter outlives the manager's own entry for as long as a caller holds the run
  // options.
  std::shared_ptr<volume::Mounter> m_;
};

}  // namespace

base::Result<std::unique_ptr<AgentVolumes>> AgentVolumes::New(AgentVolumesDeps d) {
  auto v = std::unique_ptr<AgentVolumes>(new AgentVolumes());
  if (!d.host.mounter) {
    v->mounter_ = std::make_unique<mount::Mounter>();
    // Owned by the result through a pointer, so this address stays good when the AgentVolumes is
    // handed to the caller.
    d.host.mounter = v->mounter_.get();
  }
  // Copied out first, because d.host is moved away below while the mounter and the client are
  // still needed for the manager.
  mount::Interface* mounter = d.host.mounter;
  auto client = d.host.client;
  std::string node_name = d.node_name;
  UNICORV_ASSIGN_OR_RETURN(v->host_, NewInitializedVolumePluginMgr(std::move(d.host), std::move(d.plugins)));

  volumemanager::Options o;
  o.node_name = node_name;
  o.pods_dir = v->host_->Layout().PodsDir();
  o.controller_attach_detach_enabled = d.controller_attach_detach_enabled;
  o.keep_terminated_pod_volumes = d.keep_terminated_pod_volumes;
  o.check_node_capabilities_before_mount = d.check_node_capabilities_before_mount;
  volumemanager::Deps md;
  md.pods.get_pods = d.get_pods;
  md.pods.get_pod_by_uid = d.get_pod_by_uid;
  md.pods.get_pod_status = d.get_status;
  auto runtime = d.runtime;
  // Three answers: an unset hook means no pod runs, a null runtime is an error, so that "not known
  // yet" is never read as "nothing runs", and otherwise each pod comes with its number of
  // containers, for example {ID, 2}.
  md.pods.running_pods = [runtime]() -> base::Result<std::vector<volumemanager::populator::RunningPod>> {
    if (!runtime) return std::vector<volumemanager::populator::RunningPod>{};  // nothing runs pods
    container::Runtime* r = runtime();
    if (!r) return base::Unavailable("no container runtime yet");
    UNICORV_ASSIGN_OR_RETURN(auto running, r->GetPods(false));
    std::vector<volumemanager::populator::RunningPod> out;
    for (const auto& p : running) out.push_back({p->ID, p->Containers.size()});
    return out;
  };
  // Without a client both reads stay unset. The lambdas keep their own copy of it, as they run
  // long after New returns.
  if (client) {
    md.pods.get_claim = [client](const std::string& ns,
                                 const std::string& name) -> base::Result<v1::PersistentVolumeClaim> {
      auto [pvc, err] = client->CoreV1()->PersistentVolumeClaims(ns).Get(name, {});
      if (err) return err.ToStatus();
      return pvc;
    };
    md.pods.get_volume = [client](const std::string& name) -> base::Result<v1::PersistentVolume> {
      auto [pv, err] = client->CoreV1()->PersistentVolumes().Get(name, {});
      if (err) return err.ToStatus();
      return pv;
    };
  }
  md.get_node = volume::util::operationexecutor::NodeGetterFromClient(client);
  // Points into host_, which is declared before manager_ and so is destroyed after it.
  md.plugins = &v->host_->Plugins();
  md.mounter = mounter;
  md.recorder = d.recorder;
  v->manager_ = std::make_unique<volumemanager::VolumeManager>(std::move(o), std::move(md));
  return v;
}

runopts::VolumeMap AgentVolumes::MountedVolumes(const std::string& uid) const {
  runopts::VolumeMap out;
  for (const auto& [name, m] : manager_->GetMountedVolumesForPod(uid)) {
    out[name] = runopts::VolumeInfo{std::make_shared<RunMounter>(m), false};
  }
  return out;
}

std::map<std::string, volume::Metrics> AgentVolumes::VolumeStats(const std::string& uid) const {
  std::map<std::string, volume::Metrics> out;
  for (const auto& [name, m] : manager_->GetMountedVolumesForPod(uid)) {
    if (!m) continue;
    // A failed measurement skips that volume alone; the others are still reported.
    if (auto metrics = m->GetMetrics(); metrics.ok()) out[name] = *metrics;
  }
  return out;
}

std::optional<std::map<std::string, std::shared_ptr<volume::MetricsProvider>>> AgentVolumes::MetricsProviders(
    const std::string& uid) const {
  std::map<std::string, std::shared_ptr<volume::MetricsProvider>> out;
  for (const auto& [name, m] : manager_->GetMountedVolumesForPod(uid)) {
    // Hands out the mounters themselves and measures nothing, so a volume that VolumeStats leaves
    // out, such as a host path, is still listed here.
    if (m) out[name] = m;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace unicorv::pkg::corvlet::volumes
