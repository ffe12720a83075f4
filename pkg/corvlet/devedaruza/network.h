// The runtime's seam to the node's pod network: one plug-in
// (pkg/corvlet/network) behind the manager that serialises the calls for
// each pod, and the host the plug-in asks for namespaces and port mappings.
//
// Thread safety: the manager and the host may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/corvlet/network/plugins.h"

namespace unicorv::pkg::corvlet::devedaruza {

using network::NetworkPlugin;
using network::PluginManager;

// A plug-in that sets nothing up and reports no address, under `name`
// ("cni" makes sandboxes get a network namespace of their own with
// loopback only): for tests and benchmarks of the shim.
std::shared_ptr<NetworkPlugin> NewNoopNetworkPlugin(std::string name = network::kNoopPluginName);

// The shim as the plug-in's host: namespaces and port mappings by sandbox
// ID; no runtime objects of the agent's.
class ShimNetworkHost final : public network::Host {
 public:
  using NetNSFn = std::function<base::Result<std::string>(const std::string& id)>;
  using MappingsFn = std::function<base::Result<std::vector<network::PortMapping>>(const std::string& id)>;
  ShimNetworkHost(NetNSFn netns, MappingsFn mappings) : netns_(std::move(netns)), mappings_(std::move(mappings)) {}
  base::Result<std::string> GetNetNS(const std::string& id) override { return netns_(id); }
  base::Result<std::vector<network::PortMapping>> GetPodPortMappings(const std::string& id) override {
    return mappings_(id);
  }
  container::Runtime* GetRuntime() override { return nullptr; }
  bool SupportsLegacyFeatures() override { return false; }

 private:
  NetNSFn netns_;
  MappingsFn mappings_;
};

}  // namespace unicorv::pkg::corvlet::devedaruza
