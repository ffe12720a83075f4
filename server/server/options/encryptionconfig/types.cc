/*
 * Ties the members of the configuration structs to their keys in the file, which is what lets
 * FromJson fill an EncryptionConfig.
 */
#include "server/server/options/encryptionconfig/types.h"

namespace unicorv::server::server::options::encryptionconfig {

// The first argument is the struct member, the second the file's key. A provider's optional
// becomes set when its key is present, so "identity: {}" counts although it holds nothing.
UNICORV_RECORD(Key, UNICORV_FIELD(Name, "name"), UNICORV_FIELD(Secret, "secret"))
UNICORV_RECORD(AESConfig, UNICORV_FIELD(Keys, "keys"))
UNICORV_RECORD(SecretboxConfig, UNICORV_FIELD(Keys, "keys"))
UNICORV_EMPTY_RECORD(IdentityConfig)
UNICORV_RECORD(ProviderConfig,
    UNICORV_FIELD(AESGCM, "aesgcm,omitempty"),
    UNICORV_FIELD(AESCBC, "aescbc,omitempty"),
    UNICORV_FIELD(Secretbox, "secretbox,omitempty"),
    UNICORV_FIELD(Identity, "identity,omitempty"))
UNICORV_RECORD(ResourceConfig, UNICORV_FIELD(Resources, "resources"), UNICORV_FIELD(Providers, "providers"))
UNICORV_RECORD(EncryptionConfig,
    UNICORV_FIELD(Kind, "kind"),
    UNICORV_FIELD(APIVersion, "apiVersion"),
    UNICORV_FIELD(Resources, "resources"))

}  // namespace unicorv::server::server::options::encryptionconfig
