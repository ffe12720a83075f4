// The CNI invocation library: reads network configuration files and lists,
// and runs CNI plug-in programs with the CNI environment and their
// configuration on standard input, ADD in list order and DEL in reverse.
//
// Configuration files come from the host's configuration directory and are
// read with bounds (size, nesting); a file that is not a JSON object with a
// string "type" (a list: a "plugins" array of such objects) is refused.
//
// Thread safety: the configurations are values; a CNIConfig may run
// several plug-ins at once.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock/clock.h"
#include "base/status.h"
#include "machinery/reflect/value.h"
#include "pkg/util/exec/exec.h"

namespace unicorv::pkg::corvlet::network::cni {

using machinery::reflect::Value;

// Configuration files larger than this are refused.
inline constexpr size_t kMaxConfigBytes = 1 << 20;
// A plug-in run past this is stopped (the runner's Stop: SIGTERM, then
// SIGKILL): the runtime's own call gives up at its request time-out, the
// same 2 minutes, and a plug-in that hangs would otherwise hold its thread
// for good.
inline constexpr base::clock::Duration kPluginTimeout = std::chrono::minutes(2);

// One plug-in's configuration.
struct NetworkConfig {
  std::string Name;  // "name", may be empty inside a list
  std::string CNIVersion;
  std::string Type;
  Value Raw;  // the whole object
};

struct NetworkConfigList {
  std::string Name;
  std::string CNIVersion;
  std::vector<NetworkConfig> Plugins;
};

base::Result<NetworkConfig> ConfFromBytes(std::string_view bytes);
base::Result<NetworkConfig> ConfFromFile(const std::string& path);
base::Result<NetworkConfigList> ConfListFromBytes(std::string_view bytes);
base::Result<NetworkConfigList> ConfListFromFile(const std::string& path);
// A list of one with the configuration's name and version.
base::Result<NetworkConfigList> ConfListFromConf(const NetworkConfig& conf);

// The regular files of `dir` whose extension is one of `extensions`, as
// paths in directory order; a missing directory holds none.
base::Result<std::vector<std::string>> ConfFiles(const std::string& dir, const std::vector<std::string>& extensions);

struct RuntimeConf {
  std::string ContainerID;
  std::string NetNS;
  std::string IfName;
  std::vector<std::pair<std::string, std::string>> Args;  // CNI_ARGS, in order
  std::map<std::string, Value> CapabilityArgs;            // "runtimeConfig" members, by capability
};

// Runs plug-ins found by their type in `path` (first directory first).
//
// With a cache directory, a list's ADD result is kept as
// <cache_dir>/results/<network>-<container ID>-<interface> (mode 0600); the
// DEL of a list of version 0.4.0 or later passes it to every plug-in as its
// "prevResult", and a successful DEL removes it. Without one (or without
// the file), DEL runs without a previous result.
//
// Each plug-in run is stopped past `timeout` (timed on `clock`, null: the
// real one; 0 or less: no bound). An ADD so stopped runs DEL of the whole list, so the network
// it left half made is taken down, and fails with the time-out.
class CNIConfig {
 public:
  CNIConfig(std::vector<std::string> path, std::shared_ptr<pkg::util::exec::Interface> exec, std::string cache_dir = "",
            base::clock::Duration timeout = kPluginTimeout, base::clock::Clock* clock = nullptr);
  // The last plug-in's result.
  base::Result<Value> AddNetworkList(const NetworkConfigList& list, const RuntimeConf& rt);
  base::Status DelNetworkList(const NetworkConfigList& list, const RuntimeConf& rt);
  const std::vector<std::string>& Path() const { return path_; }

 private:
  base::Result<Value> Exec(const std::string& command, const NetworkConfigList& list, const NetworkConfig& conf,
                           const Value* prev, const RuntimeConf& rt);

  // Empty when the names could leave the cache directory.
  std::string CachePath(const NetworkConfigList& list, const RuntimeConf& rt) const;

  // DEL of every plug-in in reverse, after an ADD that was stopped.
  base::Status DelPlugins(const NetworkConfigList& list, const Value* prev, const RuntimeConf& rt);

  std::vector<std::string> path_;
  std::shared_ptr<pkg::util::exec::Interface> exec_;
  std::string cache_dir_;
  base::clock::Duration timeout_;
  base::clock::Clock* clock_;
};

// Whether a CNI version text is at least `want` (both "X.Y.Z"; an
// unreadable version is older than every other).
bool VersionAtLeast(std::string_view version, std::string_view want);

// What one plug-in receives on standard input: its configuration with the
// list's name and version, the previous result and the runtime
// configuration of the capabilities it declares. A "runtimeConfig" the file
// holds itself is dropped: only the runtime speaks for it.
Value PluginStdin(const NetworkConfigList& list, const NetworkConfig& conf, const Value* prev, const RuntimeConf& rt);

// The environment of one plug-in run: `base_env` without CNI variables,
// then CNI_COMMAND, CNI_CONTAINERID, CNI_NETNS, CNI_ARGS, CNI_IFNAME and
// CNI_PATH.
std::vector<std::string> PluginEnv(const std::vector<std::string>& base_env, const std::string& command,
                                   const RuntimeConf& rt, const std::vector<std::string>& path);

// A plug-in's answer on standard output: its result (none for an empty
// answer), read within the configuration bounds.
base::Result<Value> ParseResult(std::string_view out);

// The message of a failed run: the plug-in's error answer ({"code", "msg",
// "details"}) when it gave one, else its output or standard error, else
// `fallback`.
std::string PluginErrorText(const std::string& out, const std::string& err_out, const std::string& fallback);

// The IPv4 address with its prefix ("10.1.0.5/24") of a result of any
// version (the 0.2.0 "ip4" form or the later "ips" list); empty when none.
std::string ResultIPv4(const Value& result);

}  // namespace unicorv::pkg::corvlet::network::cni
