/*
 * Describes the config-map volume as a set of callbacks and hands them to the shared
 * published-volume plug-in, which does the rest. One callback recognises a spec, others name it or
 * rebuild it from a bare name, and the payload callback fetches the config map through the host
 * and turns its keys into files.
 */
#include "pkg/volume/configmap/configmap.h"

#include <fmt/format.h>

#include "base/log.h"
#include "pkg/volume/util/published_volume.h"

namespace unicorv::pkg::volume::configmap {

std::shared_ptr<VolumePlugin> ProbeVolumePlugin() {
  util::PublishedKind kind;
  kind.plugin_name = kPluginName;
  kind.supports = [](const Spec& s) { return s.Volume && s.Volume->VolumeSource.ConfigMap.has_value(); };
  kind.volume_name = [](const Spec& s) -> base::Result<std::string> {
    // Repeats the test of the supports callback, so a spec of another type gives an error instead
    // of an empty dereference below.
    if (!s.Volume || !s.Volume->VolumeSource.ConfigMap) {
      return base::InvalidArgument("Spec does not reference a ConfigMap volume type");
    }
    // Volume "cfg" on config map "app" is named "cfg/app".
    return fmt::format("{}/{}", s.Volume->Name, s.Volume->VolumeSource.ConfigMap->LocalObjectReference.Name);
  };
  kind.construct = [](const std::string& name) {
    v1::Volume v;
    v.Name = name;
    // The source must be present, though empty, for the rebuilt spec to be recognised as a
    // config-map volume.
    v.VolumeSource.ConfigMap.emplace();
    return NewSpecFromVolume(v);
  };
  kind.payload = [](const v1::Volume& volume, const v1::Pod& pod, VolumeHost* host) -> base::Result<util::Payload> {
    const auto& src = *volume.VolumeSource.ConfigMap;
    const std::string& name = src.LocalObjectReference.Name;
    const bool optional = src.Optional.value_or(false);
    const std::string& ns = pod.ObjectMeta.Namespace;
    auto cm = host->GetConfigMapFunc()(ns, name);
    v1::ConfigMap empty;
    if (!cm.ok()) {
      // Only a missing config map is forgiven, and only when the volume is marked optional. Any
      // other error fails even for an optional volume.
      if (!(cm.status().code() == base::Code::kNotFound && optional)) {
        base::LogError("Couldn't get configMap {}/{}: {}", ns, name, cm.status().message());
        return cm.status();
      }
      empty.ObjectMeta.Namespace = ns;
      empty.ObjectMeta.Name = name;
    }
    const v1::ConfigMap& c = cm.ok() ? *cm : empty;
    UNICORV_V(3)("Received configMap {}/{} containing ({}) pieces of data, {} total bytes", ns, name, c.Data.size(),
                 util::TotalConfigMapBytes(c));
    return util::MakeConfigMapPayload(src.Items, c, src.DefaultMode, optional);
  };
  return util::NewPublishedPlugin(std::move(kind));
}

}  // namespace unicorv::pkg::volume::configmap
