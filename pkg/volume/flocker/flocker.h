// Flocker: a dataset lives on one node at a time, its primary, at
// "/flocker/<dataset UUID>". Set-up moves the dataset to this node when
// needed (waiting up to 120 s for the move to show), then bind-mounts its
// directory onto the pod's volume directory ("ro" for a read-only volume).
// Provisioning creates a dataset on a node picked at random, of the whole
// GiB the new volume records.
//
// The control service is spoken to over HTTPS with the cluster's client
// certificate; its certificate is checked against the cluster's CA. Host,
// port and files come from the FLOCKER_CONTROL_SERVICE_* variables.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/clock/clock.h"
#include "pkg/volume/plugins.h"

namespace unicorv::pkg::volume::flocker {

inline constexpr char kPluginName[] = "corvane.internal/flocker";

// `getenv` reads the settings (the process environment by default);
// `clock` times the wait for a move (null: the real clock).
using EnvLookup = std::function<std::string(const std::string&)>;
std::shared_ptr<VolumePlugin> ProbeVolumePlugin(EnvLookup getenv = nullptr, base::clock::Clock* clock = nullptr);

}  // namespace unicorv::pkg::volume::flocker
