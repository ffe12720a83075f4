/*
 * Turns encryption provider configuration text into a map from group-resource to transformer.
 * GetTransformerOverrides reads the file and passes its text to ParseEncryptionConfiguration,
 * which converts YAML to JSON, decodes it, checks the kind and has GetPrefixTransformers build the
 * providers of each resource entry. The AES and secretbox builders put a second level of prefix
 * matching, by key name, inside the provider's own prefix. File order is kept from end to end,
 * because the first provider and the first key are the ones that write. The first error ends the
 * whole parse, so a caller gets either a complete map or none.
 */
#include "server/server/options/encryptionconfig/config.h"

#include <utility>

#include "base/file.h"
#include "base/strings/quote.h"
#include "machinery/reflect/json.h"
#include "machinery/reflect/yaml.h"
#include "server/storage/value/encrypt/ciphers.h"
#include "server/storage/value/encrypt/identity/identity.h"
#include "server/storage/value/transformer.h"
#include "server/storage/value/encrypt/secretbox/secretbox.h"

namespace unicorv::server::server::options::encryptionconfig {
namespace {

// Gives the failure the kErrConfig kind, which callers can test with base::Is whatever the message
// says.
base::Status ConfigError(std::string message) { return base::Status(kErrConfig, std::move(message)); }

// Both passes over the keys run before any key is decoded, so a bad name is
// reported even when an earlier secret does not decode.
base::Status CheckKeys(const std::vector<Key>& keys, const char* provider) {
  // Both AES modes pass "aes" here, so the message does not tell aesgcm from aescbc.
  if (keys.empty()) return ConfigError(std::string(provider) + " provider has no valid keys");
  for (const Key& k : keys) {
    // The name becomes the "<name>:" prefix of stored values and labels later errors, so it cannot
    // be empty.
    if (k.Name.empty()) return ConfigError("key with invalid name provided");
    if (k.Secret.empty()) return ConfigError("key " + k.Name + " has no provided secret");
  }
  return base::OkStatus();
}

base::Result<std::string> DecodeSecret(const Key& k) {
  std::string out;
  if (base::Status s = machinery::reflect::Base64Decode(k.Secret, &out); !s.ok()) {
    // Wiped on failure too, in case part of the secret was decoded before the bad input was met.
    encrypt::Wipe(out);
    return ConfigError("could not obtain secret for named key " + k.Name + ": " + s.message());
  }
  return out;
}

}  // namespace

// Serves both AES modes: the caller picks one through fn and the matching prefix. Reading
// "cvz:enc:aescbc:v1:k1:..." matches the provider prefix first, then "k1:" among the keys built
// here.
base::Result<encrypt::PrefixTransformer> GetAESPrefixTransformer(const AESConfig& config,
                                                                  const encrypt::aes::BlockTransformerFunc& fn,
                                                                  std::string prefix) {
  UNICORV_RETURN_IF_ERROR(CheckKeys(config.Keys, "aes"));
  std::vector<encrypt::PrefixTransformer> keys;
  for (const Key& k : config.Keys) {
    UNICORV_ASSIGN_OR_RETURN(std::string secret, DecodeSecret(k));
    // The key length is judged here, not in CheckKeys: a secret that decodes to 5 bytes fails with
    // "invalid key size 5".
    auto block = encrypt::aes::NewCipher(std::move(secret));
    if (!block.ok()) {
      return ConfigError("error while creating cipher for named key " + k.Name + ": " + block.status().message());
    }
    // The colon ends the name, so "k1:" does not match a value written by a key named k10.
    keys.push_back({k.Name + ":", fn(*std::move(block))});
  }
  // The DataLoss status is what a read gets when the provider prefix matched but no key name did.
  return encrypt::PrefixTransformer{
      std::move(prefix),
      encrypt::NewPrefixTransformers(base::DataLoss("no matching key was found for the provided AES transformer"),
                                     std::move(keys))};
}

base::Result<encrypt::PrefixTransformer> GetSecretboxPrefixTransformer(const SecretboxConfig& config) {
  UNICORV_RETURN_IF_ERROR(CheckKeys(config.Keys, "secretbox"));
  std::vector<encrypt::PrefixTransformer> keys;
  for (const Key& k : config.Keys) {
    UNICORV_ASSIGN_OR_RETURN(std::string secret, DecodeSecret(k));
    auto key = encrypt::secretbox::KeyFromBytes(secret);
    // Wiped before the result is checked, so the error return below leaves no decoded copy in this
    // buffer either.
    encrypt::Wipe(secret);
    if (!key.ok()) return ConfigError("invalid secret for named key " + k.Name + ": " + key.status().message());
    // The transformer must be built before the wipe that follows; in the other order it would
    // receive a cleared key.
    keys.push_back({k.Name + ":", encrypt::secretbox::NewSecretboxTransformer(*key)});
    encrypt::Wipe(key->data(), key->size());
  }
  return encrypt::PrefixTransformer{
      kSecretboxPrefix,
      encrypt::NewPrefixTransformers(
          base::DataLoss("no matching key was found for the provided Secretbox transformer"), std::move(keys))};
}

base::Result<std::vector<encrypt::PrefixTransformer>> GetPrefixTransformers(const ResourceConfig& config) {
  std::vector<encrypt::PrefixTransformer> result;
  for (const ProviderConfig& p : config.Providers) {
    bool found = false;
    // A placeholder error, since no provider is known yet. The found check below returns before it
    // could reach a caller.
    base::Result<encrypt::PrefixTransformer> t = base::Status(kErrConfig);
    if (p.AESGCM) {
      t = GetAESPrefixTransformer(*p.AESGCM, encrypt::aes::NewGCMTransformer, kAESGCMPrefix);
      if (!t.ok()) return t.status();
      found = true;
    }
    const auto second = [&]() {
      return ConfigError("more than one provider specified in a single element, should split into different list "
                         "elements");
    };
    // From here on a builder's error waits in t until the remaining members are looked at. An
    // aescbc with empty keys beside an identity is therefore reported as two providers, not as
    // missing keys.
    if (p.AESCBC) {
      if (found) return second();
      t = GetAESPrefixTransformer(*p.AESCBC, encrypt::aes::NewCBCTransformer, kAESCBCPrefix);
      found = true;
    }
    if (p.Secretbox) {
      if (found) return second();
      t = GetSecretboxPrefixTransformer(*p.Secretbox);
      found = true;
    }
    if (p.Identity) {
      if (found) return second();
      // An empty prefix fits any stored value, so the transformer itself has to turn away
      // encrypted ones; otherwise an identity listed first would return sealed bytes as plain
      // data.
      t = encrypt::PrefixTransformer{"", encrypt::identity::NewEncryptCheckTransformer()};
      found = true;
    }
    // Unknown keys are ignored in decoding, so a misspelt provider name ends up here, just like an
    // empty element.
    if (!found) return ConfigError("invalid provider configuration provided");
    if (!t.ok()) return t.status();
    result.push_back(*std::move(t));
  }
  return result;
}

base::Result<TransformerMap> ParseEncryptionConfiguration(std::string_view data) {
  std::string json;
  if (base::Status s = machinery::reflect::YamlToJson(data, &json); !s.ok()) {
    return ConfigError("error while parsing file: " + s.message());
  }
  EncryptionConfig config;
  if (base::Status s = machinery::reflect::FromJson(json, &config); !s.ok()) {
    return ConfigError("error while parsing file: " + s.message());
  }
  // An absent kind decodes to an empty string and gets its own message.
  if (config.Kind.empty()) return ConfigError("invalid configuration file, missing Kind");
  if (config.Kind != "EncryptionConfig") {
    return ConfigError("invalid configuration kind " + base::strings::Quote(config.Kind) + " provided");
  }

  // Collects by resource across entries, so a resource named in two entries gets the providers of
  // both, in file order.
  std::map<GroupResource, std::vector<encrypt::PrefixTransformer>, GroupResourceLess> lists;
  for (const ResourceConfig& rc : config.Resources) {
    UNICORV_ASSIGN_OR_RETURN(auto providers, GetPrefixTransformers(rc));
    for (const std::string& name : rc.Resources) {
      // Indexing creates the list even when the entry has no providers; the emptiness check below
      // relies on that.
      auto& list = lists[machinery::runtime::schema::ParseGroupResource(name)];
      // Copied, not moved, because one entry may name several resources: [secrets,
      // deployments.extensions] appends the same providers to two lists.
      list.insert(list.end(), providers.begin(), providers.end());
    }
  }
  TransformerMap result;
  for (auto& [gr, list] : lists) {
    // A resource named only by entries without providers could neither write
    // nor read: refuse it here rather than fail every request later.
    if (list.empty()) return ConfigError("no providers configured for resource " + gr.String());
    result.emplace(gr, std::make_shared<value::MutableTransformer>(encrypt::NewPrefixTransformers(
                           base::DataLoss("no matching prefix found"), std::move(list))));
  }
  return result;
}

base::Result<TransformerMap> GetTransformerOverrides(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data.ok()) {
    return ConfigError("error opening encryption provider configuration file " + base::strings::Quote(path) + ": " +
                       data.status().message());
  }
  auto m = ParseEncryptionConfiguration(*data);
  if (!m.ok()) {
    // Wrapping through ConfigError again adds the path and keeps the kErrConfig kind.
    return ConfigError("error while parsing encryption provider configuration file " + base::strings::Quote(path) +
                       ": " + m.status().message());
  }
  return m;
}

}  // namespace unicorv::server::server::options::encryptionconfig
