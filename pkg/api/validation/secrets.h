// Secrets, config maps and service accounts. Data keys must be config-map
// keys and all values together at most 1 MiB; built-in secret types need
// their keys. Secret content never appears in an error.
#pragma once

#include "pkg/api/types.h"
#include "pkg/api/validation/validation.h"

namespace unicorv::pkg::api::validation {

inline constexpr int64_t kMaxSecretSize = 1 << 20;

ErrorList ValidateSecret(const Secret& secret);
// An empty new type takes the stored one (written into `now`).
ErrorList ValidateSecretUpdate(Secret& now, Secret& before);
ErrorList ValidateConfigMap(const ConfigMap& cm);
ErrorList ValidateConfigMapUpdate(ConfigMap& now, ConfigMap& before);
ErrorList ValidateServiceAccount(const ServiceAccount& sa);
ErrorList ValidateServiceAccountUpdate(ServiceAccount& now, ServiceAccount& before);

}  // namespace unicorv::pkg::api::validation
