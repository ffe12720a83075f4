// The runtime's seam to the node's pod network: one plug-in behind a
// manager that serialises the calls for each pod. The no-op plug-in serves
// when none is named: sandboxes then keep the engine's own network and
// address.
//
// Thread safety: the manager may be called from any thread.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "base/status.h"

namespace unicorv::pkg::corvlet::devedaruza {

class NetworkPlugin {
 public:
  virtual ~NetworkPlugin() = default;
  virtual std::string Name() const = 0;
  virtual base::Status SetUpPod(const std::string& ns, const std::string& name, const std::string& container_id,
                                const std::map<std::string, std::string>& annotations) = 0;
  virtual base::Status TearDownPod(const std::string& ns, const std::string& name, const std::string& container_id) = 0;
  // The pod's address; none when the plug-in reports no status.
  virtual base::Result<std::optional<std::string>> GetPodNetworkStatus(const std::string& ns, const std::string& name,
                                                                       const std::string& container_id) = 0;
  virtual base::Status Status() = 0;
  virtual void Event(const std::string& name, const std::map<std::string, std::string>& details) = 0;
};

// A plug-in that sets nothing up and reports no address, under `name`
// ("cni" makes sandboxes get a network namespace of their own with
// loopback only).
std::shared_ptr<NetworkPlugin> NewNoopNetworkPlugin(std::string name = "corvane.internal/no-op");

class PluginManager {
 public:
  explicit PluginManager(std::shared_ptr<NetworkPlugin> plugin) : plugin_(std::move(plugin)) {}
  std::string PluginName() const { return plugin_->Name(); }
  base::Status SetUpPod(const std::string& ns, const std::string& name, const std::string& id,
                        const std::map<std::string, std::string>& annotations);
  base::Status TearDownPod(const std::string& ns, const std::string& name, const std::string& id);
  base::Result<std::optional<std::string>> GetPodNetworkStatus(const std::string& ns, const std::string& name,
                                                               const std::string& id);
  base::Status Status() { return plugin_->Status(); }
  void Event(const std::string& name, const std::map<std::string, std::string>& details) {
    plugin_->Event(name, details);
  }

 private:
  // The pod's lock, held while its network is touched.
  std::shared_ptr<base::Mutex> PodLock(const std::string& key);

  std::shared_ptr<NetworkPlugin> plugin_;
  base::Mutex mu_;
  std::map<std::string, std::weak_ptr<base::Mutex>> locks_ GUARDED_BY(mu_);
};

}  // namespace unicorv::pkg::corvlet::devedaruza
