// The storage factory: for each group-resource the API server serves, the
// backend configuration its storage uses (servers, key prefix, codec, value
// transformer), the prefix of its keys inside the store, and which store
// servers exist at all. Single resources or whole groups (resource "*")
// override the base configuration; resources that appear in several groups
// can share one storage location (cohabitation).
//
// Built and overridden on the starting thread; read-only afterwards.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/status.h"
#include "server/server/storage/resource_config.h"
#include "server/server/storage/resource_encoding_config.h"
#include "server/server/storage/storage_codec.h"
#include "hoard/clientv3/client.h"
#include "server/storage/storagebackend/config.h"
#include "server/storage/value/transformer.h"

namespace unicorv::server::server::storage {

namespace value = ::unicorv::server::storage::value;

struct Backend {
  std::string Server;
  std::shared_ptr<const ::unicorv::hoard::clientv3::TLSConfig> TLSConfig;  // shared by all backends; may be null
};

class StorageFactory {
 public:
  virtual ~StorageFactory() = default;
  virtual std::vector<Backend> Backends() const = 0;
  virtual base::Result<storagebackend::Config> NewConfig(const schema::GroupResource& gr) const = 0;
  virtual std::string ResourcePrefix(const schema::GroupResource& gr) const = 0;
};

// Runtime configuration keys ("api/all", "group/version",
// "group/version/resource") to values ("", "true", "false" ...).
using ConfigurationMap = std::map<std::string, std::string>;

struct GroupResourceOverrides {
  std::vector<std::string> HoardLocation;
  std::string HoardPrefix;
  std::string HoardResourcePrefix;
  std::string MediaType;
  const runtime::serializer::CodecFactory* Serializer = nullptr;
  std::vector<schema::GroupResource> CohabitatingResources;
  EncoderDecoratorFunc EncoderDecoratorFn;
  DecoderDecoratorFunc DecoderDecoratorFn;
  value::TransformerPtr Transformer;

  // Copies the set fields (not the resource prefix, not cohabitation).
  void Apply(storagebackend::Config* config, StorageCodecConfig* codec) const;
};

class DefaultStorageFactory final : public StorageFactory {
 public:
  // Use NewStorageFactory.
  DefaultStorageFactory() = default;

  void SetHoardLocation(const schema::GroupResource& gr, std::vector<std::string> servers);
  void SetHoardPrefix(const schema::GroupResource& gr, std::string prefix);
  void SetResourceHoardPrefix(const schema::GroupResource& gr, std::string prefix);
  void SetSerializer(const schema::GroupResource& gr, std::string media_type,
                     const runtime::serializer::CodecFactory* serializer);
  void SetTransformer(const schema::GroupResource& gr, value::TransformerPtr transformer);
  // Every listed resource is stored at the first of them that is enabled.
  void AddCohabitatingResources(const std::vector<schema::GroupResource>& resources);
  void AddSerializationChains(EncoderDecoratorFunc encoder, DecoderDecoratorFunc decoder,
                              const std::vector<schema::GroupResource>& resources);

  std::vector<Backend> Backends() const override;
  base::Result<storagebackend::Config> NewConfig(const schema::GroupResource& gr) const override;
  // The cohabitation location's prefix: the overrides', else the default
  // table's, else the lower-cased resource name.
  std::string ResourcePrefix(const schema::GroupResource& gr) const override;

  storagebackend::Config StorageConfig;
  std::string DefaultMediaType;
  const runtime::serializer::CodecFactory* DefaultSerializer = nullptr;
  std::shared_ptr<const ResourceEncodingConfig> EncodingConfig;
  std::shared_ptr<const APIResourceConfigSource> APIResourceConfig;
  std::map<std::pair<std::string, std::string>, std::string> DefaultResourcePrefixes;
  std::function<base::Result<std::shared_ptr<const runtime::Codec>>(const StorageCodecConfig&)> NewStorageCodecFn;

 private:
  using Key = std::pair<std::string, std::string>;  // group, resource
  static Key KeyOf(const schema::GroupResource& gr) { return {gr.Group, gr.Resource}; }
  const GroupResourceOverrides* Find(const Key& k) const;
  schema::GroupResource StorageGroupResource(const schema::GroupResource& gr) const;

  std::map<Key, GroupResourceOverrides> overrides_;
};

// Merges the encoding overrides and the runtime configuration into the given
// configurations, then builds the factory; a runtime configuration error
// builds none.
base::Result<std::unique_ptr<DefaultStorageFactory>> NewStorageFactory(
    storagebackend::Config config, std::string default_media_type,
    const runtime::serializer::CodecFactory* serializer, std::shared_ptr<DefaultResourceEncodingConfig> encoding,
    const std::map<std::string, schema::GroupVersion>& storage_encoding_overrides,
    const std::vector<schema::GroupVersionResource>& resource_encoding_overrides,
    std::shared_ptr<ResourceConfig> default_api_resource_config, const ConfigurationMap& runtime_config,
    const registered::APIRegistrationManager* registry);

// The merge steps NewStorageFactory runs, in this order.
void MergeGroupEncodingConfigs(DefaultResourceEncodingConfig* encoding,
                               const std::map<std::string, schema::GroupVersion>& storage_encoding_overrides);
void MergeResourceEncodingConfigs(DefaultResourceEncodingConfig* encoding,
                                  const std::vector<schema::GroupVersionResource>& overrides);
base::Status MergeAPIResourceConfigs(ResourceConfig* config, const ConfigurationMap& overrides,
                                     const registered::APIRegistrationManager& registry);

}  // namespace unicorv::server::server::storage
