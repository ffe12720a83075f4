/*
 * Assembles the app-container runtime from the agent's options and owns what that runtime borrows.
 * New connects to the service manager and the API service, builds the pod network, and creates the
 * runtime last, handing it plain pointers to the network, the references and the caller's
 * dependencies. The network needs the runtime in turn, and gets it through a callback that looks
 * it up at call time. Probers share ownership of the runtime, so they can outlast StopRuntime.
 */
#include "pkg/corvlet/rkt_backend.h"

#include <fmt/format.h>

#include "base/log.h"
#include "pkg/corvlet/container/helpers.h"
#include "pkg/corvlet/network/cni/cni.h"
#include "pkg/corvlet/network/corvnet/corvnet.h"
#include "pkg/corvlet/netutil/netutil.h"
#include "pkg/corvlet/pod_runtime_options.h"
#include "pkg/corvlet/rkt/agent_network.h"
#include "pkg/corvlet/rkt/connections.h"
#include "pkg/corvlet/rkt/rkt.h"
#include "pkg/credentialprovider/install/install.h"
#include "pkg/credentialprovider/provider.h"

namespace unicorv::pkg::corvlet {

// Defined here because the header only forward-declares the type network_ owns, and deleting it
// needs the full type. Members go in reverse order, so runtime_ lets go before the network and
// references it points to.
RktBackend::~RktBackend() = default;

rkt::Options RktOptionsOf(const PodRuntimeOptions& o) {
  const RktRuntimeOptions& ro = *o.Rkt;
  rkt::Options opts;
  opts.config.Path = ro.Path;
  opts.config.Stage1Image = ro.Stage1Image;
  opts.config.InsecureOptions = ro.InsecureOptions;
  // The back end turns hairpin on for the pod's interface itself only in
  // the veth mode; the bridge mode is the plug-in's.
  opts.configure_hairpin_mode = o.HairpinMode == netutil::kHairpinVeth;
  opts.unit_dir = ro.UnitDir;
  opts.netns_dir = ro.NetnsDir;
  return opts;
}

container::Runtime* RktBackend::Runtime() const { return runtime_.get(); }

base::Result<std::unique_ptr<RktBackend>> RktBackend::New(const PodRuntimeOptions& o, RktBackendDeps deps) {
  std::unique_ptr<RktBackend> b(new RktBackend());
  b->d_ = std::move(deps);
  // The object lives on the heap, so this pointer stays good when `b` is moved out to the caller.
  RktBackend* self = b.get();
  const RktRuntimeOptions& ro = *o.Rkt;
  auto systemd = rkt::ConnectSystemd(ro.SystemdBus);
  if (!systemd.ok()) {
    return base::Unavailable(fmt::format("rkt: cannot create systemd interface: {}", systemd.status().message()));
  }
  UNICORV_ASSIGN_OR_RETURN(auto apisvc, rkt::DialAPIService(ro.APIEndpoint));
  UNICORV_RETURN_IF_ERROR(
      credentialprovider::install::RegisterBuiltinProvidersOnce(credentialprovider::install::ProcessSettings()));
  b->refs_ = std::make_shared<container::RefManager>();
  // The plug-in the agent chose; the back end is its host.
  std::vector<std::shared_ptr<network::NetworkPlugin>> probed = ProbeAgentNetworkPlugins(o);
  rkt::AgentNetworkOptions no;
  no.hairpin_mode = o.HairpinMode;
  no.non_masquerade_cidr = o.NonMasqueradeCIDR;
  no.mtu = o.NetworkPluginMTU;
  no.noop = NoopOptions(o);
  // Copied into the callback, since the network keeps it after New returns and `ro` belongs to the
  // caller.
  std::string netns_dir = ro.NetnsDir;
  no.netns = [netns_dir](const std::string& id) -> base::Result<std::string> { return netns_dir + "/" + id; };
  // Reads runtime_ on each call because it is still null here; the callback yields null until New
  // finishes and again after StopRuntime.
  no.runtime = [self]() -> container::Runtime* { return self->runtime_.get(); };
  no.corv_client = b->d_.CorvClient;
  no.pod_by_name = [pods = b->d_.Pods](const std::string& ns, const std::string& name) -> std::shared_ptr<const v1::Pod> {
    return pods->GetPodByName(ns, name);
  };
  UNICORV_ASSIGN_OR_RETURN(auto agent_network,
                           rkt::AgentNetwork::New(std::move(probed), o.NetworkPluginName, std::move(no)));
  // Taken before agent_network is moved into network_; the move passes on ownership but leaves the
  // plug-in where it is.
  b->plugin_ = agent_network->Plugin();
  // The plug-in learns the pod range before the runtime exists. An empty range sends no event.
  if (!o.PodCIDR.empty()) {
    b->plugin_->Event(network::kPodCIDRChangeEvent, {{network::kPodCIDRDetailKey, o.PodCIDR}});
  }
  base::LogInfo("rkt networking managed by {}", agent_network->PluginName());
  b->network_ = std::move(agent_network);
  rkt::Options opts = RktOptionsOf(o);
  // The helper, recorder, references and network go in as plain pointers. `b` holds the recorder,
  // references and network until it is destroyed, but the helper belongs to the caller and has to
  // outlive the runtime.
  opts.helper = b->d_.Helper;
  opts.recorder = b->d_.Recorder.get();
  opts.refs = b->refs_.get();
  pod::Manager* pods = b->d_.Pods;
  // Hands out a copy of the pod, or nullopt for an unknown UID.
  opts.pod_by_uid = [pods](const std::string& uid) -> std::optional<v1::Pod> {
    if (auto p = pods->GetPodByUID(uid)) return *p;
    return std::nullopt;
  };
  prober::results::Manager* liveness = b->d_.Liveness.get();
  opts.liveness = [liveness](const container::ContainerID& id) { return liveness->Get(id); };
  opts.network = b->network_.get();
  opts.keyring = credentialprovider::NewDockerKeyring(b->d_.Stop);
  opts.image_backoff = b->d_.ImageBackoff;
  opts.serialize_image_pulls = o.SerializeImagePulls;
  opts.pull_qps = o.RegistryPullQPS;
  opts.pull_burst = o.RegistryBurst;
  opts.request_timeout = o.RequestTimeout;
  UNICORV_ASSIGN_OR_RETURN(auto made, rkt::Runtime::New(std::move(opts), *systemd, apisvc));
  // Read before the move empties `made`, and kept as a copy so that DataDir still answers after
  // StopRuntime.
  b->data_dir_ = made->config().Dir;
  b->runtime_ = std::move(made);
  return b;
}

// Needs a live runtime_, so it cannot be called after StopRuntime.
std::unique_ptr<prober::Prober> RktBackend::NewProber() const {
  // Exec probes that outlive their wait keep the back end they run through.
  struct Keep {
    std::shared_ptr<rkt::Runtime> runtime;
    std::unique_ptr<container::ContainerCommandRunner> runner;
  };
  // The runner is declared after the runtime in Keep, so it is destroyed first, while the runtime
  // it came from still exists.
  auto keep = std::make_shared<Keep>(Keep{runtime_, runtime_->NewCommandRunner()});
  prober::ProberDeps pd;
  // Points at the runner but shares ownership of the whole Keep, so whoever holds the runner holds
  // the runtime too.
  pd.runner = std::shared_ptr<container::ContainerCommandRunner>(keep, keep->runner.get());
  pd.refs = refs_;
  pd.recorder = d_.Recorder;
  return prober::NewProber(std::move(pd));
}

}  // namespace unicorv::pkg::corvlet
