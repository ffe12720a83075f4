// The node's registry credentials as the runtime manager takes them: the
// built-in credential providers registered in one place, and the keyring
// behind the runtime manager's PullCredentials seam.
//
// Thread safety: RegisterBuiltinProviders registers once per process (later
// calls return the first call's outcome); the pull credentials may be asked
// from any number of threads.
#pragma once

#include <memory>
#include <string>

#include "base/status.h"
#include "pkg/corvlet/container/providers.h"
#include "pkg/credentialprovider/aws/aws.h"
#include "pkg/credentialprovider/azure/azure.h"
#include "pkg/credentialprovider/gcp/gcp.h"
#include "pkg/credentialprovider/keyring.h"
#include "pkg/credentialprovider/provider.h"
#include "pkg/credentialprovider/rancher/rancher.h"

namespace unicorv::pkg::credentialprovider::install {

struct BuiltinSettings {
  gcp::Settings gcp;          // gcp.json_key_path: the option "google-json-key"
  azure::Settings azure;      // azure.config_file: "azure-container-registry-config"
  rancher::Settings rancher;
};

// ".dockercfg", the four Google providers, "azure" and
// "rancher-registry-creds" into `registry`. The AWS providers are the AWS
// cloud provider's to register, per region (aws::RegisterCredentialsProvider).
base::Status RegisterBuiltinProviders(ProviderRegistry& registry, const BuiltinSettings& settings);
// Into the process's registry, once.
base::Status RegisterBuiltinProvidersOnce(const BuiltinSettings& settings);

// The process's values of the options "google-json-key" and
// "azure-container-registry-config": the launcher's command line sets them
// before any component starts, and the node agent registers the providers
// with them. Empty until set.
void SetProcessSettings(const BuiltinSettings& settings);
BuiltinSettings ProcessSettings();

// The name part of an image reference: without its digest ("@...") and its
// tag (":..." after the last "/").
std::string ImageName(const std::string& image);

// The pod's pull secrets in front of `node_keyring`, turned into the engine's
// authentication records.
std::shared_ptr<corvlet::container::PullCredentials> NewPullCredentials(
    std::shared_ptr<const DockerKeyring> node_keyring);

}  // namespace unicorv::pkg::credentialprovider::install
