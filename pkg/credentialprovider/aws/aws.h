// Registry credentials for the AWS container registry: one provider per
// region, filed under the region's registry host pattern and supplied only
// when an image of that registry is pulled (from a registry token that
// GetAuthorizationToken hands out, cached 11 h 55 min).
//
// Requests are signed with the account's credentials from the usual chain:
// the environment, the shared credentials file, then the instance's role
// from the instance metadata service. The metadata service is asked only on
// a machine whose firmware says it is an EC2 instance, or at an address
// given as a setting; with no credentials anywhere the provider is disabled
// and sends nothing, and a pull goes on without it. Credentials and tokens
// never reach the log.
//
// Thread safety: the lazy provider makes its inner provider once, under its
// own lock; the caching wrapper serialises the inner provider's Provide.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/clock/clock.h"
#include "base/http/http.h"
#include "base/status.h"
#include "pkg/credentialprovider/provider.h"

namespace unicorv::pkg::credentialprovider::aws {

inline constexpr char kDefaultMetadataURL[] = "http://169.254.169.254";
inline constexpr auto kTokenLifetime = std::chrono::seconds(42900);  // 11 h 55 min

struct Settings {
  // The registry API ("https://host:port"); empty: the region's public one.
  std::string ecr_endpoint;
  // The instance metadata service; empty: the default, asked only on an
  // EC2 instance.
  std::string metadata_url;
  std::string dmi_dir = "/sys/class/dmi/id";
  std::string hypervisor_uuid_file = "/sys/hypervisor/uuid";
  // The environment; null: the process's.
  std::function<std::optional<std::string>(const std::string&)> getenv;
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(30);
  base::clock::Clock* clock = nullptr;  // null: the real one
};

struct Credentials {
  std::string AccessKeyId, SecretAccessKey, SessionToken;
};

// "*.dkr.ecr.<region>.amazonaws.com": every account's registry in the region.
std::string RegionURL(const std::string& region);
// Whether the firmware or hypervisor names EC2.
bool OnEC2(const Settings& s);

// Registers "aws-ecr-<region>".
base::Status RegisterCredentialsProvider(ProviderRegistry& registry, const std::string& region,
                                         const Settings& settings);
ProviderPtr NewLazyEcrProvider(const std::string& region, const Settings& settings);
ProviderPtr NewEcrProvider(const std::string& region, const Settings& settings);

// The first credentials of the chain: the environment, then the shared
// credentials file and the instance role (the role first when
// `role_before_file`); the metadata service is asked only on an EC2 instance
// or at a configured address.
base::Result<Credentials> ResolveCredentials(const Settings& s, base::http::Client& client, bool role_before_file);

// Adds the AWS Signature Version 4 headers (X-Amz-Date, the session token
// when there is one, Authorization) to a request that carries its Host
// header, target and body already.
void SignV4(base::http::Request& req, const std::string& region, const std::string& service,
            const Credentials& creds, base::clock::Time now);

}  // namespace unicorv::pkg::credentialprovider::aws
