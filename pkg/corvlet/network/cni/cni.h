// The "cni" network plug-in: sandboxes join a built-in loopback network and
// then the default network, the first usable configuration (in byte order
// of the file names) of the configuration directory, which every Status
// reads again. Pod addresses are read inside the sandbox's namespace.
//
// Thread safety: calls for one pod come serialised by the PluginManager;
// calls for different pods and Status run concurrently, the default
// network being replaced under a lock.
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pkg/corvlet/network/libcni/libcni.h"
#include "pkg/corvlet/network/plugins.h"

namespace unicorv::pkg::corvlet::network::cni {

inline constexpr char kPluginName[] = "cni";
inline constexpr char kDefaultConfDir[] = "/etc/cni/net.d";
inline constexpr char kDefaultBinDir[] = "/opt/cni/bin";

// The plug-in's network: its name, list and the runner bound to its search
// path.
struct CNINetwork {
  std::string name;
  NetworkConfigList config;
  std::shared_ptr<CNIConfig> runner;
};

// The default network of `conf_dir` (see the file comment); the search path
// is the first plug-in type's vendor directory, then `bin_dir`.
// `plugin_timeout`: each plug-in run's bound (CNIConfig).
base::Result<CNINetwork> GetDefaultCNINetwork(const std::string& conf_dir, const std::string& bin_dir,
                                              const std::string& vendor_prefix,
                                              std::shared_ptr<pkg::util::exec::Interface> exec,
                                              const std::string& cache_dir = "",
                                              base::clock::Duration plugin_timeout = kPluginTimeout);

// The element of the "portMappings" capability argument.
Value PortMappingsArg(const std::vector<PortMapping>& mappings);

// One plug-in in a list, for InitNetworkPlugin. `exec` null: the host's.
// `cache_dir`: where the default network's ADD results are kept for DEL
// (CNIConfig); empty: none kept. `plugin_timeout`: each plug-in run's
// bound, the runtime's request time-out.
std::vector<std::shared_ptr<NetworkPlugin>> ProbeNetworkPlugins(const std::string& conf_dir,
                                                                const std::string& bin_dir,
                                                                std::shared_ptr<pkg::util::exec::Interface> exec = nullptr,
                                                                const std::string& cache_dir = "",
                                                                base::clock::Duration plugin_timeout = kPluginTimeout);

}  // namespace unicorv::pkg::corvlet::network::cni
