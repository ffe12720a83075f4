// The registry of admission plugins: factories by name, and the chain built
// from an ordered list of names, each plugin with its own configuration.
// Each server's admission options own one registry.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/status.h"
#include "server/admission/config.h"
#include "server/admission/interfaces.h"

namespace unicorv::server::admission {

// Builds a plugin from its configuration bytes (nullopt: the plugin has
// none). A null plugin without an error leaves the name out of the chain.
using Factory = std::function<base::Result<InterfacePtr>(const std::optional<std::string>& config)>;

class Plugins {
 public:
  // A name registered twice ends the process.
  void Register(const std::string& name, Factory factory);
  // The names in ascending byte order.
  std::vector<std::string> Registered() const;

  // The chain of the named plugins in list order, or the first error.
  base::Result<InterfacePtr> NewFromPlugins(const std::vector<std::string>& names, const ConfigProvider& configs,
                                            const PluginInitializer& initializer) const;
  // One plugin built, initialized and validated; null for the empty name.
  base::Result<InterfacePtr> InitPlugin(const std::string& name, const std::optional<std::string>& config,
                                        const PluginInitializer& initializer) const;

 private:
  mutable base::Mutex mu_;
  std::map<std::string, Factory> registry_ GUARDED_BY(mu_);
};

// The plugin's own check when it implements Validator.
base::Status ValidatePlugin(const Interface& plugin);

}  // namespace unicorv::server::admission
