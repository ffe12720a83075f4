// The agent's side of a container's run options.
#include <filesystem>

#include "base/file.h"
#include "base/log.h"
#include "base/strings/quote.h"
#include "pkg/corvlet/dns/dns.h"
#include "pkg/corvlet/envvars/environment.h"
#include "pkg/corvlet/container/helpers.h"
#include "pkg/corvlet/pod_runtime.h"
#include "pkg/corvlet/runopts/runopts.h"

namespace unicorv::pkg::corvlet {
namespace {

// Gathers what the runtime needs to start a container from the volume hooks, DNS configurer,
// environment dependencies, GPU manager and container manager. It keeps no state per pod; each
// call works from the pod passed in.
class AgentRuntimeHelper final : public container::RuntimeHelper {
 public:
  AgentRuntimeHelper(const PodRuntimeOptions& o, const dirs::Layout* layout,
                     std::shared_ptr<client::tools::record::EventRecorder> rec, VolumeHooks volumes,
                     std::shared_ptr<cm::ContainerManager> containers, std::function<gpu::GPUManager*()> gpus,
                     envvars::EnvironmentDeps env, std::function<bool(const v1::Pod&)> host_path_claim)
      : layout_(layout),
        gpus_(std::move(gpus)),
        gpu_root_(o.GPUDeviceRoot),
        volumes_(std::move(volumes)),
        containers_(std::move(containers)),
        cluster_domain_(o.ClusterDomain),
        dns_(rec, v1::ObjectReference{.Kind = "Node", .Name = o.NodeName, .UID = o.NodeName}, o.ClusterDNS,
             o.ClusterDomain, o.ResolverConfig),
        env_(std::move(env)),
        host_user_ns_(o.HostUserNamespaceDefaulting),
        host_path_claim_(std::move(host_path_claim)) {
    // The recorder is moved only here, because dns_ takes its copy in the initialiser list; moving
    // it earlier would hand one of them a null pointer.
    env_.recorder = std::move(rec);
    // A host IP source supplied by the caller wins. The fallback captures the address by value,
    // since `o` is a reference that need not outlive the constructor.
    if (!env_.host_ip) {
      std::string ip = o.NodeIP;
      env_.host_ip = [ip]() -> base::Result<std::string> { return ip; };
    }
  }

  // Fills the options step by step and returns the first error, dropping what was gathered so far.
  // The termination message directory is the exception: failing to make it only leaves its field
  // empty. The hostname comes first because the hosts file written by MakeMounts needs it.
  base::Result<RunOptions> GenerateRunContainerOptions(const v1::Pod& pod, const v1::Container& c,
                                                       const std::string& pod_ip) override {
    auto opts = std::make_shared<container::RunContainerOptions>();
    UNICORV_ASSIGN_OR_RETURN(auto host, runopts::GeneratePodHostNameAndDomain(pod, cluster_domain_));
    opts->Hostname = host.hostname;
    // The volume manager's mounts, then the managed hosts file.
    runopts::VolumeMap mounted;
    // Without the hook the map stays empty, and MakeMounts then treats every volume mount as
    // missing its volume: it logs and skips it.
    if (volumes_.MountedVolumes) mounted = volumes_.MountedVolumes(pod.ObjectMeta.UID);
    UNICORV_ASSIGN_OR_RETURN(opts->Mounts, runopts::MakeMounts(pod, GetPodDir(pod.ObjectMeta.UID), c, host.hostname,
                                                               host.domain, pod_ip, mounted));
    UNICORV_ASSIGN_OR_RETURN(auto envs, envvars::MakeEnvironmentVariables(pod, c, pod_ip, env_));
    for (auto& e : envs) opts->Envs.push_back({e.Name, e.Value});
    if (!c.TerminationMessagePath.empty()) opts->PodContainerDir = MakePodContainerDir(pod, c);
    opts->PortMappings = container::MakePortMappings(c);
    opts->CgroupParent = GetPodCgroupParent(pod);
    UNICORV_ASSIGN_OR_RETURN(opts->Devices, MakeDevices(pod, c));
    UNICORV_ASSIGN_OR_RETURN(auto dns, dns_.GetClusterDNS(pod));
    opts->DNS = dns.servers;
    opts->DNSSearch = dns.searches;
    // With defaulting off the pod is not examined and the field keeps its initial value.
    if (host_user_ns_) opts->EnableHostUserNamespace = runopts::EnableHostUserNamespace(pod, host_path_claim_);
    return RunOptions{opts, dns.use_cluster_first};
  }
  base::Result<ClusterDNS> GetClusterDNS(const v1::Pod& pod) override {
    UNICORV_ASSIGN_OR_RETURN(auto dns, dns_.GetClusterDNS(pod));
    return ClusterDNS{dns.servers, dns.searches, dns.use_cluster_first};
  }
  base::Result<HostNameAndDomain> GeneratePodHostNameAndDomain(const v1::Pod& pod) override {
    UNICORV_ASSIGN_OR_RETURN(auto host, runopts::GeneratePodHostNameAndDomain(pod, cluster_domain_));
    return HostNameAndDomain{host.hostname, host.domain};
  }
  // The pod's cgroup under its QoS tier; without the container manager the
  // engine's own parent holds the pod.
  std::string GetPodCgroupParent(const v1::Pod& pod) override {
    // An empty parent leaves the choice to the engine.
    if (!containers_) return "";
    return containers_->NewPodContainerManager()->GetPodContainerName(pod).second;
  }
  std::string GetPodDir(const std::string& uid) override { return layout_->PodDir(uid); }
  std::vector<int64_t> GetExtraSupplementalGroupsForPod(const v1::Pod& pod) override {
    return volumes_.ExtraSupplementalGroups ? volumes_.ExtraSupplementalGroups(pod) : std::vector<int64_t>{};
  }

 private:
  // The container's directory in the pod's, where its termination message
  // files go; empty when it cannot be made (the container then runs without
  // one).
  std::string MakePodContainerDir(const v1::Pod& pod, const v1::Container& c) {
    // The directory is keyed by pod UID and container name, so it is the same path each time the
    // container's options are generated.
    std::string dir = layout_->PodContainerDir(pod.ObjectMeta.UID, c.Name);
    auto st = base::MakeDirs(dir, 0750);
    std::error_code ec;
    // The mode is set again because creation is subject to the umask and an existing directory
    // keeps whatever mode it had. The error_code overload reports failure without throwing, so it
    // can be handled like a failed creation.
    if (st.ok()) std::filesystem::permissions(dir, std::filesystem::perms(0750), ec);
    if (!st.ok() || ec) {
      // The message is taken from whichever step failed: the status if creation did, otherwise the
      // error code.
      base::LogError("Error on creating {}: {}", base::strings::Quote(dir), st.ok() ? ec.message() : st.message());
      return "";
    }
    return dir;
  }

  // The container's GPUs and the control devices, when it asks for GPUs.
  base::Result<std::vector<container::DeviceInfo>> MakeDevices(const v1::Pod& pod, const v1::Container& c) {
    std::vector<container::DeviceInfo> out;
    // The limit is tested first, so a container without GPUs never reaches the manager. With no
    // manager function the list is empty as well, whatever the limit says.
    if (gpu::GPULimit(c) == 0 || !gpus_) return out;
    // A failed allocation is returned, which fails the container's options as a whole; it does not
    // start with fewer GPUs than it asked for.
    UNICORV_ASSIGN_OR_RETURN(auto paths, gpus_()->AllocateGPU(pod, c));
    // The path inside is derived from the device root: nvidia0 below gpu_root_ becomes
    // /dev/nvidia0. "mrw" grants mknod, read and write.
    for (const auto& p : paths) out.push_back({p, gpu::PathInContainer(p, gpu_root_), "mrw"});
    return out;
  }

  // Not owned: the layout must outlive the helper.
  const dirs::Layout* layout_;
  // Called at each allocation and not at construction, so the manager may be created after the
  // helper.
  std::function<gpu::GPUManager*()> gpus_;
  std::string gpu_root_;
  VolumeHooks volumes_;
  std::shared_ptr<cm::ContainerManager> containers_;
  std::string cluster_domain_;
  dns::Configurer dns_;
  envvars::EnvironmentDeps env_;
  bool host_user_ns_;
  // May be empty; it is handed on as it is to EnableHostUserNamespace, which accepts a null
  // function.
  std::function<bool(const v1::Pod&)> host_path_claim_;
};

}  // namespace

// The class is local to this file, so callers get it through this function and see just the
// interface. The hooks, the container manager and the GPU function may be left empty; each is
// tested before use. The layout is kept as a raw pointer and stays the caller's.
std::unique_ptr<container::RuntimeHelper> NewRuntimeHelper(const PodRuntimeOptions& o, const dirs::Layout* layout,
                                                           std::shared_ptr<client::tools::record::EventRecorder> rec,
                                                           VolumeHooks volumes,
                                                           std::shared_ptr<cm::ContainerManager> containers,
                                                           std::function<gpu::GPUManager*()> gpus,
                                                           envvars::EnvironmentDeps env,
                                                           std::function<bool(const v1::Pod&)> host_path_claim) {
  return std::make_unique<AgentRuntimeHelper>(o, layout, std::move(rec), std::move(volumes), std::move(containers),
                                              std::move(gpus), std::move(env), std::move(host_path_claim));
}

}  // namespace unicorv::pkg::corvlet
