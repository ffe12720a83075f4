/*
 * Describes the downward-API volume through callbacks given to the shared published-volume
 * plug-in. The payload callback collects the listed items from the pod and the host, and the
 * remaining ones recognise, name and rebuild specs.
 */
#include "pkg/volume/downwardapi/downwardapi.h"

#include <fmt/format.h>

#include "base/log.h"
#include "pkg/volume/util/published_volume.h"

namespace unicorv::pkg::volume::downwardapi {

std::shared_ptr<VolumePlugin> ProbeVolumePlugin() {
  util::PublishedKind kind;
  kind.plugin_name = kPluginName;
  // Asks for memory-backed storage; the text has to match the medium name that the empty-dir
  // plug-in compares against.
  kind.medium = "Memory";
  kind.setup_lines = "downwardAPI";
  kind.supports = [](const Spec& s) { return s.Volume && s.Volume->VolumeSource.DownwardAPI.has_value(); };
  kind.volume_name = [](const Spec& s) -> base::Result<std::string> {
    if (!s.Volume || !s.Volume->VolumeSource.DownwardAPI) {
      return base::InvalidArgument("Spec does not reference a DownwardAPI volume type");
    }
    // The volume's own name is the whole name, since no other object is referenced.
    return s.Volume->Name;
  };
  kind.construct = [](const std::string& name) {
    v1::Volume v;
    v.Name = name;
    v.VolumeSource.DownwardAPI.emplace();
    return NewSpecFromVolume(v);
  };
  kind.payload = [](const v1::Volume& volume, const v1::Pod& pod, VolumeHost* host) -> base::Result<util::Payload> {
    const auto& src = *volume.VolumeSource.DownwardAPI;
    auto payload = util::CollectDownwardAPIData(src.Items, pod, host, src.DefaultMode);
    // A failure is only logged here with the pod's name; the same result, error included, goes
    // back to the caller below.
    if (!payload.ok()) {
      base::LogError("Error preparing data for downwardAPI volume {} for pod {}/{}: {}", volume.Name,
                     pod.ObjectMeta.Namespace, pod.ObjectMeta.Name, payload.status().message());
    }
    return payload;
  };
  return util::NewPublishedPlugin(std::move(kind));
}

}  // namespace unicorv::pkg::volume::downwardapi
