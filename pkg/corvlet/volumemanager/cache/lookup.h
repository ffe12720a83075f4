// The look-ups both caches make when a volume enters them, with their
// error texts.
#pragma once

#include <memory>

#include "pkg/volume/util/operationexecutor/operation_executor.h"

namespace unicorv::pkg::corvlet::volumemanager::cache {

namespace volume = ::unicorv::pkg::volume;
namespace oe = ::unicorv::pkg::volume::util::operationexecutor;

// The one plug-in that supports the spec.
base::Result<std::shared_ptr<volume::VolumePlugin>> PluginForSpec(const volume::VolumePluginMgr& plugins,
                                                                  const volume::Spec& spec);
// "<plug-in>/<its name for the volume>".
base::Result<oe::UniqueVolumeName> UniqueNameFromSpec(const volume::VolumePlugin& plugin, const volume::Spec& spec);

}  // namespace unicorv::pkg::corvlet::volumemanager::cache
