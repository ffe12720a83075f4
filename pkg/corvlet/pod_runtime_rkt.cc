// The agent's runtime when it is the app-container back end: the back end
// over its API service and the service manager, and the probes over its
// exec.
#include <fmt/format.h>

#include "base/log.h"
#include "pkg/corvlet/container/helpers.h"
#include "pkg/corvlet/network/cni/cni.h"
#include "pkg/corvlet/network/corvnet/corvnet.h"
#include "pkg/corvlet/pod_runtime.h"
#include "pkg/corvlet/rkt/agent_network.h"
#include "pkg/corvlet/rkt/connections.h"
#include "pkg/corvlet/rkt/rkt.h"
#include "pkg/credentialprovider/install/install.h"
#include "pkg/credentialprovider/provider.h"

namespace unicorv::pkg::corvlet {

// Builds the app-container runtime in dependency order: the service manager and API connections,
// the network, the back end, then the probes that run through it. Any failure returns at once,
// before runtime_ is set. o_.Rkt must hold a value, and helper_, liveness_ and image_backoff_ must
// already exist, because the back end is given raw pointers to them.
base::Status PodRuntime::BuildRktRuntime() {
  const RktRuntimeOptions& ro = *o_.Rkt;
  auto systemd = rkt::ConnectSystemd(ro.SystemdBus);
  if (!systemd.ok()) {
    return base::Unavailable(fmt::format("rkt: cannot create systemd interface: {}", systemd.status().message()));
  }
  UNICORV_ASSIGN_OR_RETURN(auto apisvc, rkt::DialAPIService(ro.APIEndpoint));
  UNICORV_RETURN_IF_ERROR(
      credentialprovider::install::RegisterBuiltinProvidersOnce(credentialprovider::install::ProcessSettings()));
  rkt_refs_ = std::make_shared<container::RefManager>();
  // The plug-in the agent chose; the back end is its host.
  std::vector<std::shared_ptr<network::NetworkPlugin>> probed;
  if (!o_.NetworkPluginName.empty()) {
    // A root of "/data" gives "/data/cni/cache"; an empty root passes an empty string rather than
    // a path at the file system's root.
    std::string cache = o_.RootDirectory.empty() ? "" : o_.RootDirectory + "/cni/cache";
    probed = network::cni::ProbeNetworkPlugins(o_.CNIConfDir, o_.CNIBinDir, nullptr, cache);
    network::corvnet::Options co;
    co.vendor_dir = o_.CNIBinDir;
    if (!o_.CorvnetAddressStore.empty()) co.address_store = o_.CorvnetAddressStore;
    probed.push_back(network::corvnet::NewPlugin(std::move(co)));
  }
  rkt::AgentNetworkOptions no;
  no.hairpin_mode = o_.HairpinMode;
  no.non_masquerade_cidr = o_.NonMasqueradeCIDR;
  no.mtu = o_.NetworkPluginMTU;
  no.noop = NoopOptions(o_);
  std::string netns_dir = ro.NetnsDir;
  // With the default directory, id "abc" maps to "/var/run/netns/abc". The back end gets the same
  // directory in opts.netns_dir, so both sides must keep agreeing on it.
  no.netns = [netns_dir](const std::string& id) -> base::Result<std::string> { return netns_dir + "/" + id; };
  // The network is built before the back end that hosts it, so this reads rkt_ at call time: null
  // until the assignment further down, the finished runtime afterwards.
  no.runtime = [this]() -> container::Runtime* { return rkt_.get(); };
  no.pod_by_name = [pods = d_.Pods](const std::string& ns, const std::string& name) -> std::shared_ptr<const v1::Pod> {
    return pods->GetPodByName(ns, name);
  };
  UNICORV_ASSIGN_OR_RETURN(auto agent_network,
                           rkt::AgentNetwork::New(std::move(probed), o_.NetworkPluginName, std::move(no)));
  rkt_plugin_ = agent_network->Plugin();
  if (!o_.PodCIDR.empty()) {
    rkt_plugin_->Event(network::kPodCIDRChangeEvent, {{network::kPodCIDRDetailKey, o_.PodCIDR}});
  }
  base::LogInfo("rkt networking managed by {}", agent_network->PluginName());
  // Moved only after the plug-in's name is logged; the member now owns the network, and the back
  // end borrows it through opts.network.
  rkt_network_ = std::move(agent_network);
  rkt::Options opts;
  opts.config.Path = ro.Path;
  opts.config.Stage1Image = ro.Stage1Image;
  opts.config.InsecureOptions = ro.InsecureOptions;
  opts.helper = helper_.get();
  opts.recorder = d_.Recorder.get();
  opts.refs = rkt_refs_.get();
  pod::Manager* pods = d_.Pods;
  opts.pod_by_uid = [pods](const std::string& uid) -> std::optional<v1::Pod> {
    if (auto p = pods->GetPodByUID(uid)) return *p;
    return std::nullopt;
  };
  prober::results::Manager* liveness = liveness_.get();
  opts.liveness = [liveness](const container::ContainerID& id) { return liveness->Get(id); };
  opts.network = rkt_network_.get();
  opts.keyring = credentialprovider::NewDockerKeyring();
  opts.image_backoff = image_backoff_.get();
  opts.serialize_image_pulls = o_.SerializeImagePulls;
  opts.request_timeout = o_.RequestTimeout;
  opts.unit_dir = ro.UnitDir;
  opts.netns_dir = ro.NetnsDir;
  UNICORV_ASSIGN_OR_RETURN(auto made, rkt::Runtime::New(std::move(opts), *systemd, apisvc));
  rkt_ = std::move(made);
  // A borrowed pointer: rkt_ holds the ownership, so runtime_ is valid only as long as that object
  // lives.
  runtime_ = rkt_.get();
  // Exec probes that outlive their wait keep the back end they run through.
  struct Keep {
    // Declared before the runner so that it is destroyed after it, members being destroyed in
    // reverse order.
    std::shared_ptr<rkt::Runtime> runtime;
    std::unique_ptr<container::ContainerCommandRunner> runner;
  };
  auto keep = std::make_shared<Keep>(Keep{rkt_, rkt_->NewCommandRunner()});
  prober::ProberDeps pd;
  // Points at the runner but shares ownership of the whole Keep, so a prober holding it also keeps
  // the runtime alive.
  pd.runner = std::shared_ptr<container::ContainerCommandRunner>(keep, keep->runner.get());
  pd.refs = rkt_refs_;
  pd.recorder = d_.Recorder;
  // Shares the liveness_ manager that opts.liveness reads, which is how probe verdicts reach the
  // back end.
  probes_ = std::make_unique<prober::Manager>(d_.ProbeStatus, liveness_, prober::NewProber(std::move(pd)));
  return base::OkStatus();
}

}  // namespace unicorv::pkg::corvlet
