/*
 * Resolves a volume spec in two steps, first to the plug-in that supports it and then to the
 * unique name built with that plug-in; each failure becomes an error that names the spec.
 */
#include "pkg/corvlet/volumemanager/cache/lookup.h"

#include <fmt/format.h>

#include "base/strings/quote.h"

namespace unicorv::pkg::corvlet::volumemanager::cache {

using base::strings::Quote;

base::Result<std::shared_ptr<volume::VolumePlugin>> PluginForSpec(const volume::VolumePluginMgr& plugins,
                                                                  const volume::Spec& spec) {
  auto plugin = plugins.FindPluginBySpec(spec);
  // A successful look-up that holds a null pointer counts as a miss too, so an ok result from here
  // can be dereferenced.
  if (!plugin.ok() || !*plugin) {
    return base::NotFound(fmt::format("failed to get Plugin from volumeSpec for volume {} err={}", Quote(spec.Name()),
                                      plugin.ok() ? "no plug-in" : plugin.status().message()));
  }
  return *plugin;
}

base::Result<oe::UniqueVolumeName> UniqueNameFromSpec(const volume::VolumePlugin& plugin, const volume::Spec& spec) {
  auto unique = volume::GetUniqueVolumeNameFromSpec(plugin, spec);
  if (!unique.ok()) {
    // The cause's message is kept but its code is not: callers see InvalidArgument for each
    // failure.
    return base::InvalidArgument(
        fmt::format("failed to GetUniqueVolumeNameFromSpec for volumeSpec {} using volume plugin {} err={}",
                    Quote(spec.Name()), Quote(plugin.GetPluginName()), unique.status().message()));
  }
  return *unique;
}

}  // namespace unicorv::pkg::corvlet::volumemanager::cache
