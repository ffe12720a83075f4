// Registry credentials for the Google container registry: a service account
// key file named by an option, and, on a Google Compute Engine machine, the
// instance metadata server (a credential file in an attribute, the URL of
// one in another, and the access token of the default service account).
//
// The metadata server is asked only on a machine whose product name says it
// is such a machine, or when its address is given as a setting; anywhere
// else the three metadata providers are disabled and send nothing, and a
// pull goes on without their credentials. Tokens and credential files never
// reach the log. The token provider's check waits for the metadata server,
// trying again with back-off; the stop given to EnabledUntil (the keyring's
// builder's) ends that wait, and the provider is then not enabled.
//
// Thread safety: the providers keep nothing mutable after Enabled; the
// caching wrappers serialise Provide of the cached ones.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "base/status.h"
#include "pkg/credentialprovider/provider.h"

namespace unicorv::pkg::credentialprovider::gcp {

inline constexpr char kDefaultMetadataURL[] = "http://metadata.google.internal.";
inline constexpr char kProductNameFile[] = "/sys/class/dmi/id/product_name";
inline constexpr char kAttributesPath[] = "/computeMetadata/v1/instance/attributes/";
inline constexpr char kServiceAccountsPath[] = "/computeMetadata/v1/instance/service-accounts/";
inline constexpr char kStorageScopePrefix[] = "https://www.googleapis.com/auth/devstorage";
inline constexpr char kCloudPlatformScopePrefix[] = "https://www.googleapis.com/auth/cloud-platform";
inline constexpr char kStorageReadOnlyScope[] = "https://www.googleapis.com/auth/devstorage.read_only";
inline constexpr char kDefaultTokenURL[] = "https://oauth2.googleapis.com/token";

// The three keys every Google credential is filed under.
const std::vector<std::string>& RegistryKeys();

struct Settings {
  // The metadata server's address ("http://host:port"); empty: the
  // default, asked only on a Google Compute Engine machine.
  std::string metadata_url;
  std::string product_name_file = kProductNameFile;
  // The option "google-json-key"; empty: the key file provider is disabled.
  std::string json_key_path;
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(10);
  // For the back-off between metadata tries and the cache lifetimes; null:
  // the real clock.
  base::clock::Clock* clock = nullptr;
};

// Whether the product name file names Google.
bool OnGCEVM(const std::string& product_name_file);

// "google-jwt-key" (cached 30 min), "google-dockercfg" and
// "google-dockercfg-url" (1 min) and "google-container-registry" (not
// cached). A name already taken is the error.
base::Status Register(ProviderRegistry& registry, const Settings& settings);

// The providers themselves, for tests and for Register.
ProviderPtr NewJwtProvider(const Settings& settings);
ProviderPtr NewDockerConfigKeyProvider(const Settings& settings);
ProviderPtr NewDockerConfigUrlKeyProvider(const Settings& settings);
ProviderPtr NewContainerRegistryProvider(const Settings& settings);

}  // namespace unicorv::pkg::credentialprovider::gcp
