// Registry credentials for the container registries of an Azure
// subscription: the service principal of the Azure configuration file
// (option "azure-container-registry-config") filed under the login server
// of every registry the subscription lists.
//
// Enabled only when the option names a file that parses and names the
// tenant, the client and its secret: nothing is asked of Azure otherwise.
// The secret is the registries' password, so a managed identity or a client
// certificate alone files nothing and leaves the provider idle. The
// principal's token (client credentials) is fetched on the first listing and
// again once it expires. The secret and tokens never reach the log.
//
// Thread safety: the caching wrapper serialises Provide.
#pragma once

#include <chrono>
#include <string>

#include "base/clock/clock.h"
#include "base/status.h"
#include "pkg/credentialprovider/provider.h"

namespace unicorv::pkg::credentialprovider::azure {

struct Settings {
  std::string config_file;  // the option's value; empty: disabled
  // Overrides of the cloud environment's endpoints ("https://host/");
  // empty: the environment's.
  std::string active_directory_endpoint;
  std::string resource_manager_endpoint;
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(30);
  base::clock::Clock* clock = nullptr;  // null: the real one
};

// The members of the Azure cloud configuration the provider uses.
struct Config {
  std::string cloud, tenant_id, subscription_id, aad_client_id, aad_client_secret;
};
// JSON or YAML.
base::Result<Config> ParseConfig(std::string_view text);

struct Environment {
  std::string name, active_directory_endpoint, resource_manager_endpoint;
};
// By cloud name ("" is the public cloud); case does not matter.
base::Result<Environment> EnvironmentFromName(const std::string& name);

ProviderPtr NewAcrProvider(const Settings& settings);
// "azure", cached 1 min.
base::Status Register(ProviderRegistry& registry, const Settings& settings);

}  // namespace unicorv::pkg::credentialprovider::azure
