// Quobyte: the registry is mounted once per node at the plug-in's
// directory, where every volume shows as "<user>#<group>@<volume>"; a pod
// uses that directory. A read-only volume is bound read-only onto the
// pod's own volume directory instead, so one pod's flag never changes the
// node-wide mount. Names with "/" (and so "..") never become paths.
// Provisioning and deletion go to the Quobyte API server (JSON-RPC over
// HTTP, user and password of an administrator secret).
//
// Thread safety: set-ups of the node-wide mount are serialised.
#pragma once

#include <memory>
#include <string>

#include "pkg/util/exec/exec.h"
#include "pkg/volume/plugins.h"

namespace unicorv::pkg::volume::quobyte {

inline constexpr char kPluginName[] = "corvane.internal/quobyte";

std::shared_ptr<VolumePlugin> ProbeVolumePlugin(std::shared_ptr<pkg::util::exec::Interface> runner = nullptr);

// Every comma-separated entry a host:port pair.
bool ValidateRegistry(const std::string& registry);

}  // namespace unicorv::pkg::volume::quobyte
