/*
 * Joins the app-container back end to the chosen network plug-in. New selects and initialises the
 * plug-in with this object as its host, then puts a manager in front of it; pod calls go through
 * that manager, while container path set-up bypasses it.
 */
#include "pkg/corvlet/rkt/agent_network.h"

#include "pkg/corvlet/network/hairpin/hairpin.h"

namespace unicorv::pkg::corvlet::rkt {

base::Result<std::unique_ptr<AgentNetwork>> AgentNetwork::New(
    std::vector<std::shared_ptr<network::NetworkPlugin>> plugins, const std::string& name, AgentNetworkOptions opts) {
  // The object must exist before the plug-in is initialised, since it is passed as the host. The
  // options have been moved, so they are read through n->o_ from here on.
  std::unique_ptr<AgentNetwork> n(new AgentNetwork(std::move(opts)));
  auto sel = network::InitNetworkPlugin(std::move(plugins), name, n.get(), n->o_.hairpin_mode,
                                        n->o_.non_masquerade_cidr, n->o_.mtu, n->o_.noop);
  if (!sel.status.ok()) return sel.status;
  n->plugin_ = std::move(sel.plugin);
  n->manager_ = std::make_unique<network::PluginManager>(n->plugin_);
  return n;
}

base::Status AgentNetwork::SetUpPod(const std::string& ns, const std::string& name, const container::ContainerID& id,
                                    const std::map<std::string, std::string>& annotations) {
  return manager_->SetUpPod(ns, name, id, annotations);
}

base::Status AgentNetwork::TearDownPod(const std::string& ns, const std::string& name,
                                       const container::ContainerID& id) {
  return manager_->TearDownPod(ns, name, id);
}

base::Result<std::optional<std::string>> AgentNetwork::GetPodNetworkStatus(const std::string& ns,
                                                                           const std::string& name,
                                                                           const container::ContainerID& id) {
  UNICORV_ASSIGN_OR_RETURN(auto status, manager_->GetPodNetworkStatus(ns, name, id));
  // No status is not an error: the caller gets an empty optional, while a failed lookup has
  // already returned above.
  if (!status) return std::optional<std::string>();
  return std::optional<std::string>(status->IP);
}

base::Status AgentNetwork::SetUpContainerPath(const std::string& netns, const std::string& ifname) {
  if (o_.hairpin) return o_.hairpin(netns, ifname);
  return network::hairpin::SetUpContainerPath(netns, ifname);
}

}  // namespace unicorv::pkg::corvlet::rkt
