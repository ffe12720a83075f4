// The encryption provider configuration file: per group-resource an ordered
// list of providers (the first writes, all read), each keyed provider with an
// ordered list of named keys (the first writes, all read).
//
//   kind: EncryptionConfig
//   apiVersion: v1
//   resources:
//   - resources: [secrets]
//     providers:
//     - aescbc: {keys: [{name: k1, secret: <base64 of 32 bytes>}]}
//     - identity: {}
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "machinery/reflect/type.h"

namespace unicorv::server::server::options::encryptionconfig {

struct Key {
  std::string Name;
  std::string Secret;  // standard base64
};
UNICORV_DECLARE_RECORD(Key);

struct AESConfig {
  std::vector<Key> Keys;
};
UNICORV_DECLARE_RECORD(AESConfig);

struct SecretboxConfig {
  std::vector<Key> Keys;
};
UNICORV_DECLARE_RECORD(SecretboxConfig);

struct IdentityConfig {};
UNICORV_DECLARE_RECORD(IdentityConfig);

// Exactly one member is set.
struct ProviderConfig {
  std::optional<AESConfig> AESGCM;
  std::optional<AESConfig> AESCBC;
  std::optional<SecretboxConfig> Secretbox;
  std::optional<IdentityConfig> Identity;
};
UNICORV_DECLARE_RECORD(ProviderConfig);

struct ResourceConfig {
  std::vector<std::string> Resources;  // "resource" or "resource.group"
  std::vector<ProviderConfig> Providers;
};
UNICORV_DECLARE_RECORD(ResourceConfig);

struct EncryptionConfig {
  std::string Kind;
  std::string APIVersion;
  std::vector<ResourceConfig> Resources;
};
UNICORV_DECLARE_RECORD(EncryptionConfig);

}  // namespace unicorv::server::server::options::encryptionconfig
