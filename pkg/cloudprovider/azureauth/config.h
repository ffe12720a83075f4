// The Azure cloud configuration file and the cloud environments it names:
// read by the Azure cloud provider and by the registry credential provider
// for the subscription's container registries, which both sign in with it
// (token.h).
//
// Thread safety: plain values and a pure function.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/status.h"

namespace unicorv::pkg::cloudprovider::azureauth {

// Where the machine's instance metadata service answers when the
// configuration names no other address.
inline constexpr char kDefaultMetadataURL[] = "http://169.254.169.254";

struct Config {
  std::string Cloud, TenantID, SubscriptionID, ResourceGroup, Location, VnetName, VnetResourceGroup, SubnetName,
      SecurityGroupName, RouteTableName, PrimaryAvailabilitySetName, AADClientID, AADClientSecret, AADClientCertPath,
      AADClientCertPassword;
  bool CloudProviderBackoff = false;
  int CloudProviderBackoffRetries = 0;
  double CloudProviderBackoffExponent = 0;
  int CloudProviderBackoffDuration = 0;
  double CloudProviderBackoffJitter = 0;
  bool CloudProviderRateLimit = false;
  float CloudProviderRateLimitQPS = 0;
  int CloudProviderRateLimitBucket = 0;
  bool UseInstanceMetadata = false, UseManagedIdentityExtension = false;
  // Endpoint settings; empty: the environment's.
  std::string ActiveDirectoryEndpoint, ResourceManagerEndpoint, InstanceMetadataURL, CAFile;
  // The storage services, path-style ("<endpoint>/<account>/..."); empty:
  // "https://<account>.<service>.<the environment's suffix>".
  std::string StorageEndpoint;
};

struct Environment {
  std::string Name, ActiveDirectoryEndpoint, ServiceManagementEndpoint, ResourceManagerEndpoint, StorageEndpointSuffix;
};

// YAML or JSON; unknown keys are ignored, a key given no value sets nothing.
// The environment is the one "cloud" names (any case), the public cloud
// when empty. Fails, returning neither, on a document that does not parse,
// is no mapping, holds a value of the wrong type or names an unknown cloud.
base::Result<std::pair<Config, Environment>> ParseConfig(std::string_view text);

}  // namespace unicorv::pkg::cloudprovider::azureauth
