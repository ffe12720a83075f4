/*
 * Reads the Azure cloud configuration in two stages: the text becomes a YAML mapping, then known
 * keys are copied into a Config that starts from its default values. The "cloud" value finally
 * selects a row of a fixed table of environments, and both results are returned together. yaml-cpp
 * reports trouble by throwing, so parsing and conversion each sit in a try block that turns the
 * exception into a status. Endpoint overrides stay in the Config and are not merged into the
 * Environment here.
 */
#include "pkg/cloudprovider/azureauth/config.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <array>
#include <type_traits>

#include "base/strings/quote.h"

namespace unicorv::pkg::cloudprovider::azureauth {

base::Result<std::pair<Config, Environment>> ParseConfig(std::string_view text) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return base::InvalidArgument(fmt::format("error parsing the Azure cloud configuration: {}", e.what()));
  }
  // An empty document sets no key: every field keeps its zero value.
  if (root.IsNull()) root = YAML::Node(YAML::NodeType::Map);
  // A lone scalar or a list is valid YAML but has no keys to look up, so it is refused before the
  // lookups begin.
  if (!root.IsMap()) {
    return base::InvalidArgument("error parsing the Azure cloud configuration: the document is not a mapping");
  }
  Config c;
  try {
    // A key given no value ("key:" or JSON null) sets nothing, as one left
    // out: templated files often leave a secret empty that way.
    auto given = [&](const char* k) {
      // Looking up a missing key yields a node that tests false, while a key without a value
      // yields a null node; both count as not given.
      YAML::Node n = root[k];
      return n && !n.IsNull();
    };
    // Writes the field only when the key is given, so otherwise the default stays. A mapping or
    // list in place of the text makes as() throw, which the catch below reports.
    auto str = [&](const char* k, std::string* f) {
      if (given(k)) *f = root[k].as<std::string>();
    };
    str("cloud", &c.Cloud);
    str("tenantId", &c.TenantID);
    str("subscriptionId", &c.SubscriptionID);
    str("resourceGroup", &c.ResourceGroup);
    str("location", &c.Location);
    str("vnetName", &c.VnetName);
    str("vnetResourceGroup", &c.VnetResourceGroup);
    str("subnetName", &c.SubnetName);
    str("securityGroupName", &c.SecurityGroupName);
    str("routeTableName", &c.RouteTableName);
    str("primaryAvailabilitySetName", &c.PrimaryAvailabilitySetName);
    str("aadClientId", &c.AADClientID);
    str("aadClientSecret", &c.AADClientSecret);
    str("aadClientCertPath", &c.AADClientCertPath);
    str("aadClientCertPassword", &c.AADClientCertPassword);
    str("activeDirectoryEndpoint", &c.ActiveDirectoryEndpoint);
    str("resourceManagerEndpoint", &c.ResourceManagerEndpoint);
    str("instanceMetadataURL", &c.InstanceMetadataURL);
    str("caFile", &c.CAFile);
    str("storageEndpoint", &c.StorageEndpoint);
    // The conversion type comes from the field itself, so changing a field's type in Config also
    // changes which values are accepted here. Text such as "abc" for an int throws and fails the
    // whole parse.
    auto get = [&](const char* k, auto* f) {
      if (given(k)) *f = root[k].as<std::decay_t<decltype(*f)>>();
    };
    get("cloudProviderBackoff", &c.CloudProviderBackoff);
    get("cloudProviderBackoffRetries", &c.CloudProviderBackoffRetries);
    get("cloudProviderBackoffExponent", &c.CloudProviderBackoffExponent);
    get("cloudProviderBackoffDuration", &c.CloudProviderBackoffDuration);
    get("cloudProviderBackoffJitter", &c.CloudProviderBackoffJitter);
    get("cloudProviderRateLimit", &c.CloudProviderRateLimit);
    get("cloudProviderRateLimitQPS", &c.CloudProviderRateLimitQPS);
    get("cloudProviderRateLimitBucket", &c.CloudProviderRateLimitBucket);
    get("useInstanceMetadata", &c.UseInstanceMetadata);
    get("useManagedIdentityExtension", &c.UseManagedIdentityExtension);
  } catch (const YAML::Exception& e) {
    return base::InvalidArgument(fmt::format("error parsing the Azure cloud configuration: {}", e.what()));
  }
  // Each row follows the field order of Environment: name, Active Directory, service management,
  // Resource Manager, storage suffix. The initializers are positional, so reordering the struct
  // would silently mix up the endpoints.
  static const std::array<Environment, 4> kEnvs = {{
      {"AzurePublicCloud", "https://login.microsoftonline.com/", "https://management.core.windows.net/",
       "https://management.azure.com/", "core.windows.net"},
      {"AzureChinaCloud", "https://login.chinacloudapi.cn/", "https://management.core.chinacloudapi.cn/",
       "https://management.chinacloudapi.cn/", "core.chinacloudapi.cn"},
      {"AzureGermanCloud", "https://login.microsoftonline.de/", "https://management.core.cloudapi.de/",
       "https://management.microsoftazure.de/", "core.cloudapi.de"},
      {"AzureUSGovernmentCloud", "https://login.microsoftonline.us/", "https://management.core.usgovcloudapi.net/",
       "https://management.usgovcloudapi.net/", "core.usgovcloudapi.net"},
  }};
  // The default is spelled in lower case because both sides are lowered before comparing;
  // "AZURECHINACLOUD" becomes "azurechinacloud" and matches the second row.
  std::string want = c.Cloud.empty() ? "azurepubliccloud" : c.Cloud;
  std::transform(want.begin(), want.end(), want.begin(), ::tolower);
  for (const auto& e : kEnvs) {
    std::string n = e.Name;
    std::transform(n.begin(), n.end(), n.begin(), ::tolower);
    if (n == want) return std::make_pair(c, e);
  }
  // Quotes the name as it was configured, not the lowered copy. An empty name cannot get here,
  // since it stands for the public cloud.
  return base::InvalidArgument(fmt::format("unknown Azure cloud environment {}", base::strings::Quote(c.Cloud)));
}

}  // namespace unicorv::pkg::cloudprovider::azureauth
