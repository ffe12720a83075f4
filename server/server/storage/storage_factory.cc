/*
 * Works out where and in what form each group-resource is stored, from a base configuration, a
 * table of overrides and the set of enabled resources. A request is first mapped to the
 * cohabitation location that holds its data; the overrides of that location's group and then its
 * own are laid over the base, and a codec is built on the result. Key prefixes go through the same
 * mapping, so that configuration and keys agree on one location. The merge functions prepare the
 * encodings and the enabled set before a factory is built on them.
 */
#include "server/server/storage/storage_factory.h"

#include <fmt/format.h>

#include <set>

#include "base/file.h"
#include "base/log.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "base/tls/cert.h"
#include "base/tls/pem.h"

namespace unicorv::server::server::storage {

// An empty or null field means "not overridden" and leaves the value beneath it in place, so
// several overrides can be applied in turn and the last one that sets a field wins. It follows
// that an override cannot reset a field to empty.
void GroupResourceOverrides::Apply(storagebackend::Config* config, StorageCodecConfig* codec) const {
  if (!HoardLocation.empty()) config->ServerList = HoardLocation;
  if (!HoardPrefix.empty()) config->Prefix = HoardPrefix;
  if (!MediaType.empty()) codec->StorageMediaType = MediaType;
  if (Serializer != nullptr) codec->StorageSerializer = Serializer;
  if (EncoderDecoratorFn) codec->EncoderDecoratorFn = EncoderDecoratorFn;
  if (DecoderDecoratorFn) codec->DecoderDecoratorFn = DecoderDecoratorFn;
  if (Transformer) config->Transformer = Transformer;
}

void DefaultStorageFactory::SetHoardLocation(const schema::GroupResource& gr, std::vector<std::string> servers) {
  overrides_[KeyOf(gr)].HoardLocation = std::move(servers);
}
void DefaultStorageFactory::SetHoardPrefix(const schema::GroupResource& gr, std::string prefix) {
  overrides_[KeyOf(gr)].HoardPrefix = std::move(prefix);
}
void DefaultStorageFactory::SetResourceHoardPrefix(const schema::GroupResource& gr, std::string prefix) {
  overrides_[KeyOf(gr)].HoardResourcePrefix = std::move(prefix);
}
void DefaultStorageFactory::SetSerializer(const schema::GroupResource& gr, std::string media_type,
                                          const runtime::serializer::CodecFactory* serializer) {
  auto& o = overrides_[KeyOf(gr)];
  o.MediaType = std::move(media_type);
  o.Serializer = serializer;
}
void DefaultStorageFactory::SetTransformer(const schema::GroupResource& gr, value::TransformerPtr transformer) {
  overrides_[KeyOf(gr)].Transformer = std::move(transformer);
}
// Each listed resource gets the whole list, itself included, so the search runs in the same order
// whichever is asked for. A later call naming one of them replaces its list rather than extending
// it.
void DefaultStorageFactory::AddCohabitatingResources(const std::vector<schema::GroupResource>& resources) {
  for (const auto& gr : resources) overrides_[KeyOf(gr)].CohabitatingResources = resources;
}
void DefaultStorageFactory::AddSerializationChains(EncoderDecoratorFunc encoder, DecoderDecoratorFunc decoder,
                                                   const std::vector<schema::GroupResource>& resources) {
  for (const auto& gr : resources) {
    auto& o = overrides_[KeyOf(gr)];
    o.EncoderDecoratorFn = encoder;
    o.DecoderDecoratorFn = decoder;
  }
}

// Null when nothing was set for exactly this key. "*" is an ordinary key here, so callers look up
// the group's entry separately.
const GroupResourceOverrides* DefaultStorageFactory::Find(const Key& k) const {
  auto it = overrides_.find(k);
  return it == overrides_.end() ? nullptr : &it->second;
}

// Takes the first enabled candidate in list order, which can be the requested resource itself.
// With no list, no resource configuration or no candidate enabled, the resource stays at its own
// location.
schema::GroupResource DefaultStorageFactory::StorageGroupResource(const schema::GroupResource& gr) const {
  if (const auto* o = Find(KeyOf(gr)); o != nullptr && APIResourceConfig) {
    for (const auto& candidate : o->CohabitatingResources) {
      if (APIResourceConfig->AnyVersionOfResourceEnabled(candidate)) return candidate;
    }
  }
  return gr;
}

base::Result<storagebackend::Config> DefaultStorageFactory::NewConfig(const schema::GroupResource& requested) const {
  schema::GroupResource chosen = StorageGroupResource(requested);
  storagebackend::Config config = StorageConfig;
  StorageCodecConfig codec;
  codec.StorageMediaType = DefaultMediaType;
  codec.StorageSerializer = DefaultSerializer;
  // Group overrides go first so that the resource's own win: a prefix on {"apps", "*"} gives way
  // to one on {"apps", "statefulsets"}, while a server list set only on the group stays.
  if (const auto* o = Find({chosen.Group, "*"})) o->Apply(&config, &codec);
  if (const auto* o = Find(KeyOf(chosen))) o->Apply(&config, &codec);

  // The stored version follows the location, the version in memory follows the request. Apps
  // deployments kept under extensions thus share one stored form with the extensions ones, yet are
  // decoded into the version set for apps.
  UNICORV_ASSIGN_OR_RETURN(codec.StorageVersion, EncodingConfig->StorageEncodingFor(chosen));
  UNICORV_ASSIGN_OR_RETURN(codec.MemoryVersion, EncodingConfig->InMemoryEncodingFor(requested));
  // Copied after the overrides, so the codec maker sees the final backend type; the codec itself
  // is put into `config` only afterwards.
  codec.Config = config;
  auto make = NewStorageCodecFn ? NewStorageCodecFn : NewStorageCodec;
  UNICORV_ASSIGN_OR_RETURN(config.Codec, make(codec));
  UNICORV_V(3)("storing {} in {}, reading as {} from {}", requested.String(), codec.StorageVersion.String(),
               codec.MemoryVersion.String(), base::strings::Join(config.ServerList, " "));
  return config;
}

std::string DefaultStorageFactory::ResourcePrefix(const schema::GroupResource& requested) const {
  schema::GroupResource chosen = StorageGroupResource(requested);
  std::string prefix;
  // The sources run from weakest to strongest, each replacing what was found before: table, group
  // override, resource override. The name is used only when all three give nothing, as in
  // "replicaSets" giving "replicasets".
  if (auto it = DefaultResourcePrefixes.find(KeyOf(chosen)); it != DefaultResourcePrefixes.end()) prefix = it->second;
  if (const auto* o = Find({chosen.Group, "*"}); o != nullptr && !o->HoardResourcePrefix.empty()) {
    prefix = o->HoardResourcePrefix;
  }
  if (const auto* o = Find(KeyOf(chosen)); o != nullptr && !o->HoardResourcePrefix.empty()) {
    prefix = o->HoardResourcePrefix;
  }
  if (prefix.empty()) prefix = base::strings::ToLower(chosen.Resource);
  return prefix;
}

std::vector<Backend> DefaultStorageFactory::Backends() const {
  std::set<std::string> servers(StorageConfig.ServerList.begin(), StorageConfig.ServerList.end());
  for (const auto& [k, o] : overrides_) servers.insert(o.HoardLocation.begin(), o.HoardLocation.end());

  auto tls = std::make_shared<::unicorv::hoard::clientv3::TLSConfig>();
  if (!StorageConfig.CertFile.empty() && !StorageConfig.KeyFile.empty()) {
    auto cert = base::ReadFile(StorageConfig.CertFile);
    auto key = base::ReadFile(StorageConfig.KeyFile);
    // When both reads fail, the certificate's error is the one reported. The parsing below needs
    // both texts, so it runs only when both files were read.
    base::Status st = !cert.ok() ? cert.status() : !key.ok() ? key.status() : base::OkStatus();
    if (st.ok()) {
      auto c = base::tls::ParseCertPEM(*cert);
      auto k = base::tls::ParseKeyPEM(*key);
      st = !c.ok() ? c.status() : !k.ok() ? k.status() : base::tls::CheckKeyMatches(c->get(), k->get());
    }
    if (st.ok()) {
      // The file texts are handed on; the parsed forms serve only to check that the key belongs to
      // the certificate. Both halves are set or neither.
      tls->cert_pem = *cert;
      tls->key_pem = *key;
    } else {
      base::LogError("failed to load key pair while getting backends: {}", st.message());
    }
  }
  if (!StorageConfig.CAFile.empty()) {
    auto ca = base::ReadFile(StorageConfig.CAFile);
    if (ca.ok()) {
      tls->ca_pem = *ca;
    } else {
      base::LogError("failed to read ca file while getting backends: {}", ca.status().message());
    }
  }
  std::vector<Backend> out;
  for (const auto& s : servers) out.push_back(Backend{s, tls});
  return out;
}

namespace {

// An empty value counts as true, so a key given without a value enables what it names. Otherwise
// only the listed spellings pass; "yes" or "tRUE" is an error.
base::Result<bool> RuntimeConfigValue(const std::string& key, const std::string& value) {
  if (value.empty()) return true;
  if (value == "1" || value == "t" || value == "T" || value == "TRUE" || value == "true" || value == "True") return true;
  if (value == "0" || value == "f" || value == "F" || value == "FALSE" || value == "false" || value == "False") {
    return false;
  }
  return base::InvalidArgument(fmt::format("invalid value of {}: {}, err: parsing {}: invalid syntax", key, value,
                                           base::strings::Quote(value)));
}

base::Result<schema::GroupVersion> RegisteredGroupVersion(const std::string& text,
                                                          const registered::APIRegistrationManager& registry) {
  // "api/v1" is the runtime key of the group with the empty name, whose version is written "v1"
  // alone.
  std::string gv_text = text == "api/v1" ? "v1" : text;
  UNICORV_ASSIGN_OR_RETURN(schema::GroupVersion gv, schema::ParseGroupVersion(gv_text));
  if (!registry.IsRegisteredVersion(gv)) {
    return base::InvalidArgument(fmt::format("group version {} that has not been registered", gv.String()));
  }
  return gv;
}

}  // namespace

void MergeGroupEncodingConfigs(DefaultResourceEncodingConfig* encoding,
                               const std::map<std::string, schema::GroupVersion>& storage_encoding_overrides) {
  for (const auto& [group, gv] : storage_encoding_overrides) {
    // The key names the group being set and the group of the internal version; the storage version
    // is the value as it stands, so its group may differ.
    encoding->SetVersionEncoding(group, gv, schema::GroupVersion(group, runtime::kAPIVersionInternal));
  }
}

void MergeResourceEncodingConfigs(DefaultResourceEncodingConfig* encoding,
                                  const std::vector<schema::GroupVersionResource>& overrides) {
  for (const auto& r : overrides) {
    encoding->SetResourceEncoding(schema::GroupResource{r.Group, r.Resource}, schema::GroupVersion(r.Group, r.Version),
                                  schema::GroupVersion(r.Group, runtime::kAPIVersionInternal));
  }
}

// Applies the keys from broad to narrow in three passes, because the map's own order is
// alphabetical: "api/all", then whole versions, then single resources. Keys with another number of
// parts are skipped. On an error the changes made so far stay in `config`.
base::Status MergeAPIResourceConfigs(ResourceConfig* config, const ConfigurationMap& overrides,
                                     const registered::APIRegistrationManager& registry) {
  if (auto it = overrides.find("api/all"); it != overrides.end()) {
    // Only the exact texts "true" and "false" act here; other values, "False" and an empty one
    // included, change nothing.
    if (it->second == "false") config->DisableVersions(registry.RegisteredGroupVersions());
    if (it->second == "true") config->EnableVersions(registry.RegisteredGroupVersions());
  }
  for (const auto& [key, value] : overrides) {
    // Both have two parts and would otherwise be looked up as group versions.
    if (key == "api/legacy" || key == "api/all") continue;
    auto parts = base::strings::Split(key, '/');
    if (parts.size() != 2) continue;
    UNICORV_ASSIGN_OR_RETURN(schema::GroupVersion gv, RegisteredGroupVersion(key, registry));
    UNICORV_ASSIGN_OR_RETURN(bool enable, RuntimeConfigValue(key, value));
    if (enable) {
      config->EnableVersions({gv});
    } else {
      config->DisableVersions({gv});
    }
  }
  for (const auto& [key, value] : overrides) {
    auto parts = base::strings::Split(key, '/');
    if (parts.size() != 3) continue;
    UNICORV_ASSIGN_OR_RETURN(schema::GroupVersion gv,
                             RegisteredGroupVersion(std::string(parts[0]) + "/" + std::string(parts[1]), registry));
    // Looked up after the version pass, so a version enabled by another key of the same map
    // counts, and one disabled there is refused here whatever the resource's value.
    const GroupVersionResourceConfig* e = config->Find(gv);
    if (e == nullptr || !e->Enable) {
      return base::InvalidArgument(fmt::format("{} is disabled, you cannot configure its resources individually",
                                               gv.String()));
    }
    UNICORV_ASSIGN_OR_RETURN(bool enable, RuntimeConfigValue(key, value));
    schema::GroupVersionResource gvr{gv.Group, gv.Version, std::string(parts[2])};
    if (enable) {
      config->EnableResources({gvr});
    } else {
      config->DisableResources({gvr});
    }
  }
  return base::OkStatus();
}

base::Result<std::unique_ptr<DefaultStorageFactory>> NewStorageFactory(
    storagebackend::Config config, std::string default_media_type,
    const runtime::serializer::CodecFactory* serializer, std::shared_ptr<DefaultResourceEncodingConfig> encoding,
    const std::map<std::string, schema::GroupVersion>& storage_encoding_overrides,
    const std::vector<schema::GroupVersionResource>& resource_encoding_overrides,
    std::shared_ptr<ResourceConfig> default_api_resource_config, const ConfigurationMap& runtime_config,
    const registered::APIRegistrationManager* registry) {
  // The merges write into the caller's shared objects; the encodings are already changed if the
  // runtime configuration then fails.
  MergeGroupEncodingConfigs(encoding.get(), storage_encoding_overrides);
  MergeResourceEncodingConfigs(encoding.get(), resource_encoding_overrides);
  UNICORV_RETURN_IF_ERROR(MergeAPIResourceConfigs(default_api_resource_config.get(), runtime_config, *registry));

  auto f = std::make_unique<DefaultStorageFactory>();
  f->StorageConfig = std::move(config);
  f->DefaultMediaType = default_media_type.empty() ? std::string(runtime::serializer::kContentTypeJSON)
                                                   : std::move(default_media_type);
  f->DefaultSerializer = serializer;
  f->EncodingConfig = std::move(encoding);
  f->APIResourceConfig = std::move(default_api_resource_config);
  // Keys match by exact spelling, hence two entries for replication controllers. The values become
  // part of stored keys, so after changing one, objects written under the old prefix are no longer
  // found.
  f->DefaultResourcePrefixes = {
      {{"", "replicationControllers"}, "controllers"},
      {{"", "replicationcontrollers"}, "controllers"},
      {{"", "endpoints"}, "services/endpoints"},
      {{"", "nodes"}, "minions"},
      {{"", "services"}, "services/specs"},
      {{"extensions", "ingresses"}, "ingress"},
      {{"extensions", "podsecuritypolicies"}, "podsecuritypolicy"},
  };
  f->NewStorageCodecFn = NewStorageCodec;
  return f;
}

}  // namespace unicorv::server::server::storage
