// Registry credentials that a Rancher server holds: every registry
// credential it lists, filed under the server address of the registry it
// links to. Enabled only when the three Rancher variables (CATTLE_URL,
// CATTLE_ACCESS_KEY, CATTLE_SECRET_KEY) are set, so nothing is asked of any
// server unless one was named. The secret values never reach the log.
//
// Thread safety: the caching wrapper serialises Provide.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/clock/clock.h"
#include "base/status.h"
#include "pkg/credentialprovider/provider.h"

namespace unicorv::pkg::credentialprovider::rancher {

struct Settings {
  // The environment; null: the process's.
  std::function<std::optional<std::string>(const std::string&)> getenv;
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(30);
  base::clock::Clock* clock = nullptr;  // null: the real one
};

ProviderPtr NewRancherProvider(const Settings& settings);
// "rancher-registry-creds", cached 30 s.
base::Status Register(ProviderRegistry& registry, const Settings& settings);

}  // namespace unicorv::pkg::credentialprovider::rancher
