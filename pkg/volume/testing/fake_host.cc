/*
 * Serves volume plug-ins from maps and a plug-in registry held in the host itself. The secret and
 * config map functions look in the maps when they are called, so they see entries added after they
 * were handed out. Wrapped volumes are resolved through mgr_, so InitPlugins has to run before a
 * wrapper mounter or unmounter can be found.
 */
#include "pkg/volume/testing/fake_host.h"

#include <fmt/format.h>

#include "base/strings/quote.h"

namespace unicorv::pkg::volume::testing {

VolumeHost::SecretFunc FakeVolumeHost::GetSecretFunc() const {
  // The function holds a bare pointer to the host, which must outlive it.
  return [this](const std::string& ns, const std::string& name) -> base::Result<v1::Secret> {
    // Errors are looked up first, so an entry here hides a secret stored under the same key.
    if (auto e = secret_errors.find(ns + "/" + name); e != secret_errors.end()) return e->second;
    auto it = secrets.find(ns + "/" + name);
    if (it == secrets.end()) return base::NotFound(fmt::format("secrets {} not found", base::strings::Quote(name)));
    return it->second;
  };
}

VolumeHost::ConfigMapFunc FakeVolumeHost::GetConfigMapFunc() const {
  return [this](const std::string& ns, const std::string& name) -> base::Result<v1::ConfigMap> {
    auto it = config_maps.find(ns + "/" + name);
    if (it == config_maps.end()) return base::NotFound(fmt::format("configmaps {} not found", base::strings::Quote(name)));
    return it->second;
  };
}

base::Result<std::unique_ptr<Mounter>> FakeVolumeHost::NewWrapperMounter(const std::string& volume_name,
                                                                        const Spec& spec,
                                                                        std::shared_ptr<const v1::Pod> pod,
                                                                        const VolumeOptions& options) {
  Spec wrapped = spec;
  // Renamed before the lookup, so a plug-in that matches on names is asked about
  // "wrapped_<volume_name>".
  if (wrapped.Volume) wrapped.Volume->Name = "wrapped_" + volume_name;
  auto plugin = mgr_.FindPluginBySpec(wrapped);
  if (!plugin.ok()) return plugin.status();
  return (*plugin)->NewMounter(wrapped, std::move(pod), options);
}

base::Result<std::unique_ptr<Unmounter>> FakeVolumeHost::NewWrapperUnmounter(const std::string& volume_name,
                                                                            const Spec& spec,
                                                                            const std::string& pod_uid) {
  auto plugin = mgr_.FindPluginBySpec(spec);
  if (!plugin.ok()) return plugin.status();
  // Uses the mount side's prefix: volume "creds" is torn down as "wrapped_creds".
  return (*plugin)->NewUnmounter("wrapped_" + volume_name, pod_uid);
}

}  // namespace unicorv::pkg::volume::testing
