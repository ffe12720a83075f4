// The node agent's network plug-in as the app-container back end uses it:
// the plug-in the agent chose, behind the per-pod manager, with the back end
// as the plug-in's host (namespaces at the back end's paths).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "pkg/corvlet/network/plugins.h"
#include "pkg/corvlet/rkt/rkt.h"

namespace unicorv::pkg::corvlet::rkt {

struct AgentNetworkOptions {
  std::string hairpin_mode;  // the effective one
  std::string non_masquerade_cidr;
  int mtu = 0;
  // The namespace path of a pod's namespace ID (the back end's GetNetNS).
  std::function<base::Result<std::string>(const std::string& id)> netns;
  // The back end, once built (the plug-in's garbage collection lists its pods).
  std::function<container::Runtime*()> runtime;
  // The agent's API client; null: a stand-alone agent.
  std::shared_ptr<client::corvane::Clientset> corv_client;
  // The agent's pod record by namespace and name; null: none such.
  std::function<std::shared_ptr<const v1::Pod>(const std::string& ns, const std::string& name)> pod_by_name;
  // Hairpin on the host side of a pod interface; null: network::hairpin's.
  std::function<base::Status(const std::string& netns, const std::string& iface)> hairpin;
  network::NoopOptions noop;  // the no-op plug-in's
};

class AgentNetwork final : public NetworkPlugins, public network::Host {
 public:
  // The plug-in named `name` among `plugins`, initialised with this host;
  // the no-op one for an empty name.
  static base::Result<std::unique_ptr<AgentNetwork>> New(std::vector<std::shared_ptr<network::NetworkPlugin>> plugins,
                                                         const std::string& name, AgentNetworkOptions opts);

  network::NetworkPlugin* Plugin() const { return plugin_.get(); }

  // NetworkPlugins.
  std::string PluginName() override { return manager_->PluginName(); }
  base::Status SetUpPod(const std::string& ns, const std::string& name, const container::ContainerID& id,
                        const std::map<std::string, std::string>& annotations) override;
  base::Status TearDownPod(const std::string& ns, const std::string& name, const container::ContainerID& id) override;
  base::Result<std::optional<std::string>> GetPodNetworkStatus(const std::string& ns, const std::string& name,
                                                               const container::ContainerID& id) override;
  base::Status SetUpContainerPath(const std::string& netns, const std::string& ifname) override;

  // network::Host.
  base::Result<std::string> GetNetNS(const std::string& id) override { return o_.netns(id); }
  // The back end maps no host ports.
  base::Result<std::vector<network::PortMapping>> GetPodPortMappings(const std::string& id) override {
    return network::NoopPortMappingGetter::GetPodPortMappings(id);
  }
  std::shared_ptr<client::corvane::Clientset> GetCorvClient() override { return o_.corv_client; }
  container::Runtime* GetRuntime() override { return o_.runtime ? o_.runtime() : nullptr; }
  bool SupportsLegacyFeatures() override { return true; }
  bool GetPodByName(const std::string& ns, const std::string& name, std::shared_ptr<const v1::Pod>* pod) override {
    if (!o_.pod_by_name) return network::Host::GetPodByName(ns, name, pod);
    *pod = o_.pod_by_name(ns, name);
    return *pod != nullptr;
  }

 private:
  explicit AgentNetwork(AgentNetworkOptions o) : o_(std::move(o)) {}
  AgentNetworkOptions o_;
  std::shared_ptr<network::NetworkPlugin> plugin_;
  std::unique_ptr<network::PluginManager> manager_;
};

}  // namespace unicorv::pkg::corvlet::rkt
