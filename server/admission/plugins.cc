/*
 * Builds an admission chain from a list of names. For each name NewFromPlugins fetches the
 * configuration and calls InitPlugin, which runs the factory, then the initializer, then the
 * plugin's own check. The first error ends the build and no partial chain is returned. The
 * registry's lock covers lookup and factory but not initialization or validation.
 */
#include "server/admission/plugins.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings/quote.h"
#include "server/admission/chain.h"

namespace unicorv::server::admission {

using base::strings::Quote;

void Plugins::Register(const std::string& name, Factory factory) {
  base::MutexLock l(mu_);
  // Checked before the assignment below, which would otherwise silently replace the earlier
  // factory.
  if (registry_.contains(name)) base::LogFatal("Admission plugin {} was registered twice", Quote(name));
  UNICORV_V(1)("Registered admission plugin {}", Quote(name));
  registry_[name] = std::move(factory);
}

std::vector<std::string> Plugins::Registered() const {
  base::MutexLock l(mu_);
  std::vector<std::string> out;
  for (const auto& [name, f] : registry_) out.push_back(name);  // std::map: byte order
  return out;
}

base::Result<InterfacePtr> Plugins::NewFromPlugins(const std::vector<std::string>& names,
                                                   const ConfigProvider& configs,
                                                   const PluginInitializer& initializer) const {
  std::vector<InterfacePtr> chain;
  for (const auto& name : names) {
    auto config = configs.ConfigFor(name);
    // The configuration is asked for before the name is looked up, so for an unknown name with a
    // bad configuration the configuration error is the one reported.
    if (!config.ok()) return config.status();
    auto plugin = InitPlugin(name, *config, initializer);
    if (!plugin.ok()) return plugin.status();
    // Null stands for the empty name or a factory that opted out; neither takes a place in the
    // chain.
    if (*plugin) chain.push_back(std::move(*plugin));
  }
  return NewChainHandler(std::move(chain));
}

base::Result<InterfacePtr> Plugins::InitPlugin(const std::string& name, const std::optional<std::string>& config,
                                               const PluginInitializer& initializer) const {
  if (name.empty()) {
    base::LogInfo("No admission plugin specified.");
    return InterfacePtr();
  }
  InterfacePtr plugin;
  {
    // Held while the factory runs: a factory must not use the registry.
    base::MutexLock l(mu_);
    auto it = registry_.find(name);
    if (it == registry_.end()) return base::InvalidArgument("Unknown admission plugin: " + name);
    auto made = it->second(config);
    if (!made.ok()) {
      // Keeps the factory's status code and only puts the plugin's name in front of the message.
      return base::Status(made.status().code(),
                          fmt::format("Couldn't init admission plugin {}: {}", Quote(name), made.status().message()));
    }
    plugin = std::move(*made);
  }
  // Must come before the dereference below, as a factory may return null without an error.
  if (!plugin) return plugin;
  initializer.Initialize(*plugin);
  if (auto st = ValidatePlugin(*plugin); !st.ok()) return st;
  return plugin;
}

base::Status ValidatePlugin(const Interface& plugin) {
  if (const auto* v = dynamic_cast<const Validator*>(&plugin)) return v->Validate().ToStatus();
  return base::OkStatus();
}

}  // namespace unicorv::server::admission
