/*
 * Answers the plug-ins' questions about the node from the dependencies handed over at
 * construction, and makes mounters and unmounters for wrapped volumes. A wrapped volume is
 * renamed, matched to a plug-in in the host's own registry, and then built by that plug-in. The
 * registry has to be initialised with the host before such a search can succeed, which the factory
 * at the end does.
 */
#include "pkg/corvlet/volumes/volume_host.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings/quote.h"

namespace unicorv::pkg::corvlet::volumes {
namespace {

// Adapts a manager to the look-up function plug-ins call; the closure shares ownership, so the
// manager lives as long as the function does. A missing object is told apart from a failed read
// because readers of optional objects carry on only after "not found". An object no registered pod
// names therefore comes back as the manager's own error.
template <typename T, typename Manager>
std::function<base::Result<T>(const std::string&, const std::string&)> FromManager(std::shared_ptr<Manager> m) {
  return [m](const std::string& ns, const std::string& name) -> base::Result<T> {
    if (!m) return base::Unavailable("no object manager");
    auto [obj, err] = m->Get(ns, name);
    if (err) return err.ToStatus();
    // No error and no object means the object does not exist.
    if (!obj) return base::NotFound(fmt::format("{}/{} not found", ns, name));
    return std::move(*obj);
  };
}

base::Status NoNode() { return base::Unavailable("error retrieving node: the node is not posted yet"); }

}  // namespace

volume::VolumeHost::SecretFunc SecretsFrom(std::shared_ptr<secret::Manager> m) {
  return FromManager<v1::Secret>(std::move(m));
}
volume::VolumeHost::ConfigMapFunc ConfigMapsFrom(std::shared_ptr<configmap::Manager> m) {
  return FromManager<v1::ConfigMap>(std::move(m));
}

volume::VolumeHost::SecretFunc CorvletVolumeHost::GetSecretFunc() const {
  // An unset function falls back to the base class's look-up.
  if (d_.get_secret) return d_.get_secret;
  return VolumeHost::GetSecretFunc();
}
volume::VolumeHost::ConfigMapFunc CorvletVolumeHost::GetConfigMapFunc() const {
  if (d_.get_config_map) return d_.get_config_map;
  return VolumeHost::GetConfigMapFunc();
}

base::Result<std::string> CorvletVolumeHost::GetHostIP() const {
  // When set, this function's answer is final: its error is returned as it is, and `node_ip` is
  // not tried.
  if (d_.host_ip) return d_.host_ip();
  if (d_.node_ip.empty()) return base::Unavailable("cannot get node: no node address");
  return d_.node_ip;
}

base::Result<std::map<std::string, std::string>> CorvletVolumeHost::GetNodeLabels() const {
  // An unset getter and a getter that returns null end in the same "not posted yet" error.
  auto node = d_.get_node ? d_.get_node() : nullptr;
  if (!node) return NoNode();
  return node->ObjectMeta.Labels;
}

base::Result<v1::ResourceList> CorvletVolumeHost::GetNodeAllocatable() const {
  auto node = d_.get_node ? d_.get_node() : nullptr;
  if (!node) return NoNode();
  return node->Status.Allocatable;
}

base::Result<std::unique_ptr<volume::Mounter>> CorvletVolumeHost::NewWrapperMounter(
    const std::string& volume_name, const volume::Spec& spec, std::shared_ptr<const v1::Pod> pod,
    const volume::VolumeOptions& options) {
  volume::Spec wrapped = spec;
  // "tokens" becomes "wrapped_tokens", the name later errors show. A spec without an inline
  // volume, such as a persistent one, keeps its own name.
  if (wrapped.Volume) wrapped.Volume->Name = "wrapped_" + volume_name;
  return NewVolumeMounterFromPlugins(wrapped, std::move(pod), options);
}

base::Result<std::unique_ptr<volume::Mounter>> CorvletVolumeHost::NewVolumeMounterFromPlugins(
    const volume::Spec& spec, std::shared_ptr<const v1::Pod> pod, const volume::VolumeOptions& options) {
  auto plugin = plugins_.FindPluginBySpec(spec);
  if (!plugin.ok()) {
    // The registry's code is kept, so callers can still tell no match from several matches; only
    // the message gains the volume's name.
    return base::Status(plugin.status().code(),
                        fmt::format("can't use volume plugins for {}: {}", spec.Name(), plugin.status().message()));
  }
  auto mounter = (*plugin)->NewMounter(spec, std::move(pod), options);
  if (!mounter.ok()) {
    return base::Status(mounter.status().code(),
                        fmt::format("failed to instantiate mounter for volume: {} using plugin: {} with a root cause: {}",
                                    spec.Name(), (*plugin)->GetPluginName(), mounter.status().message()));
  }
  UNICORV_V(10)("Using volume plugin {} to mount {}", base::strings::Quote((*plugin)->GetPluginName()), spec.Name());
  return mounter;
}

base::Result<std::unique_ptr<volume::Unmounter>> CorvletVolumeHost::NewWrapperUnmounter(const std::string& volume_name,
                                                                                      const volume::Spec& spec,
                                                                                      const std::string& pod_uid) {
  volume::Spec wrapped = spec;
  // The prefix must equal the one in NewWrapperMounter, or the unmounter would be made for a name
  // that was never mounted.
  if (wrapped.Volume) wrapped.Volume->Name = "wrapped_" + volume_name;
  UNICORV_ASSIGN_OR_RETURN(auto plugin, plugins_.FindPluginBySpec(wrapped));
  return plugin->NewUnmounter(wrapped.Name(), pod_uid);
}

base::Result<std::unique_ptr<CorvletVolumeHost>> NewInitializedVolumePluginMgr(
    HostDeps deps, std::vector<std::shared_ptr<volume::VolumePlugin>> plugins) {
  // The host is on the heap before the registry starts because the plug-ins are initialised with
  // its raw pointer, and that address stays the same when ownership passes to the caller. If
  // initialisation fails, the host is destroyed here and the registry's code is kept.
  auto host = std::make_unique<CorvletVolumeHost>(std::move(deps));
  if (auto st = host->Plugins().InitPlugins(std::move(plugins), host.get()); !st.ok()) {
    return base::Status(st.code(),
                        fmt::format("Could not initialize volume plugins for CorvletVolumePluginMgr: {}", st.message()));
  }
  return host;
}

}  // namespace unicorv::pkg::corvlet::volumes
