// Builds one transformer per group-resource from the encryption provider
// configuration file. Every value is a MutableTransformer around the
// resource's providers in file order, each provider routed by its
// "cvz:enc:<provider>:v1:" prefix and each key by its "<name>:" prefix; the
// identity provider has no prefix. A configuration error stops the start.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "machinery/runtime/schema/group_version.h"
#include "server/server/options/encryptionconfig/types.h"
#include "server/storage/value/encrypt/aes/aes.h"
#include "server/storage/value/encrypt/prefix.h"
#include "server/storage/value/transformer.h"

namespace unicorv::server::server::options::encryptionconfig {

namespace value = ::unicorv::server::storage::value;
namespace encrypt = ::unicorv::server::storage::value::encrypt;
using machinery::runtime::schema::GroupResource;

inline constexpr char kAESGCMPrefix[] = "cvz:enc:aesgcm:v1:";
inline constexpr char kAESCBCPrefix[] = "cvz:enc:aescbc:v1:";
inline constexpr char kSecretboxPrefix[] = "cvz:enc:secretbox:v1:";

inline constexpr base::ErrorKind kErrConfig{base::Code::kInvalidArgument, "invalid encryption configuration"};

struct GroupResourceLess {
  bool operator()(const GroupResource& a, const GroupResource& b) const {
    return a.Group != b.Group ? a.Group < b.Group : a.Resource < b.Resource;
  }
};
using TransformerMap = std::map<GroupResource, value::TransformerPtr, GroupResourceLess>;

// Reads and parses the file at `path`.
base::Result<TransformerMap> GetTransformerOverrides(const std::string& path);
// YAML or JSON text of an EncryptionConfig.
base::Result<TransformerMap> ParseEncryptionConfiguration(std::string_view data);

// The providers of one resource entry, in order.
base::Result<std::vector<encrypt::PrefixTransformer>> GetPrefixTransformers(const ResourceConfig& config);
base::Result<encrypt::PrefixTransformer> GetAESPrefixTransformer(const AESConfig& config,
                                                                  const encrypt::aes::BlockTransformerFunc& fn,
                                                                  std::string prefix);
base::Result<encrypt::PrefixTransformer> GetSecretboxPrefixTransformer(const SecretboxConfig& config);

}  // namespace unicorv::server::server::options::encryptionconfig
