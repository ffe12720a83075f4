// Registry credentials for the container registries of an Azure
// subscription: the service principal of the Azure configuration file
// (option "azure-container-registry-config") filed under the login server
// of every registry the subscription lists.
//
// The file is the Azure cloud provider's configuration and is read by its
// reader; the provider signs in as the cloud provider does (managed
// identity, client secret or client certificate, pkg/cloudprovider/azureauth).
// Enabled only when the option names a file that parses and whose
// credentials get a token: nothing is asked of Azure without the option, and
// a failed sign-in disables the provider at once. The entries carry the
// client ID and secret (empty for the other kinds of credentials). The token
// is fetched again shortly before it expires. The secret and tokens never
// reach the log.
//
// Thread safety: the caching wrapper serialises Provide; Enabled may run
// beside it.
#pragma once

#include <chrono>
#include <string>

#include "base/clock/clock.h"
#include "base/status.h"
#include "pkg/credentialprovider/provider.h"

namespace unicorv::pkg::credentialprovider::azure {

struct Settings {
  std::string config_file;  // the option's value; empty: disabled
  // Overrides of the configuration's endpoints ("https://host/"); empty:
  // the file's, else the cloud environment's.
  std::string active_directory_endpoint;
  std::string resource_manager_endpoint;
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(30);
  base::clock::Clock* clock = nullptr;  // null: the real one
};

ProviderPtr NewAcrProvider(const Settings& settings);
// "azure", cached 1 min.
base::Status Register(ProviderRegistry& registry, const Settings& settings);

}  // namespace unicorv::pkg::credentialprovider::azure
