// The "azure" credential plug-in: access tokens of an Active Directory for
// the API server's application ("apiserver-id"), obtained once by a
// device-code login (the service's instructions are shown on standard
// error), refreshed with the refresh token once expired, and written back
// ("access-token", "refresh-token", "expires-in", "expires-on" with the
// three IDs and the environment).
//
// Tokens are cached for the process, keyed by the cluster address, the
// environment and the three IDs, so different clients, tenants or clusters
// never share one. A login or refresh for a key runs once at a time; other
// requests for that key wait for its outcome without holding a lock, so
// other keys are never blocked, and the device-code wait ends after a
// time-out. Refreshes go to the configured environment's endpoint.
//
// Errors never carry a token: a refused exchange names the status and the
// service's error code only.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock/clock.h"
#include "base/status.h"
#include "client/rest/config.h"

namespace unicorv::client::plugin::pkg::client::auth::azure {

inline constexpr char kPluginName[] = "azure";

inline constexpr char kEnvironment[] = "environment";
inline constexpr char kClientID[] = "client-id";
inline constexpr char kTenantID[] = "tenant-id";
inline constexpr char kApiserverID[] = "apiserver-id";
inline constexpr char kAccessToken[] = "access-token";
inline constexpr char kRefreshToken[] = "refresh-token";
inline constexpr char kExpiresIn[] = "expires-in";
inline constexpr char kExpiresOn[] = "expires-on";

struct ProviderOptions {
  base::clock::Clock* clock = nullptr;  // expiry and the device-code polling; null: the real one
  // The Active Directory endpoint ("https://host/"); "": the environment's.
  std::string active_directory_endpoint;
  std::string ca_file;  // trust for that endpoint; "": the system's roots
  // Shows the device-code instructions; empty: standard error.
  std::function<base::Status(std::string_view)> prompt;
  std::chrono::nanoseconds device_code_timeout = std::chrono::minutes(15);
  std::chrono::nanoseconds exchange_timeout = std::chrono::seconds(30);
};

base::Result<std::shared_ptr<::unicorv::client::rest::AuthProvider>> NewAzureAuthProvider(
    const std::string& cluster_address, const std::map<std::string, std::string>& settings,
    std::shared_ptr<::unicorv::client::rest::AuthProviderConfigPersister> persister,
    const ProviderOptions& options = {});

// Registers the factory under "azure".
base::Status Register();

}  // namespace unicorv::client::plugin::pkg::client::auth::azure
