/*
 * Turns the storage flags into the object that later tells the registry how to store a given
 * resource. The flags write into a HoardOptions record, Validate checks it, and one of the two
 * apply methods puts a factory in c.RESTOptionsGetter. The factory keeps its own copy of the
 * record, so parsing has to be finished before the apply call: a later change to the record does
 * not reach it. Both factories start from Common and then add the backend configuration and the
 * key prefix, which is where they differ.
 */
#include "server/server/options/storage.h"

#include <fmt/format.h>

namespace unicorv::server::server::options {
namespace {

namespace generic = registry::generic;
namespace schema = machinery::runtime::schema;

// Fills in what does not depend on the resource. The result has no StorageConfig or ResourcePrefix
// yet; the calling factory must set both.
generic::RESTOptions Common(const HoardOptions& o, const StorageDecorators& d) {
  generic::RESTOptions r;
  // An empty WithCacher falls back to the undecorated storage even with the cache enabled, since
  // calling an empty std::function throws. With the default size the decorator comes from
  // WithCacher(100).
  r.Decorator = o.EnableWatchCache && d.WithCacher ? d.WithCacher(o.DefaultWatchCacheSize) : d.Undecorated;
  r.EnableGarbageCollection = o.EnableGarbageCollection;
  r.DeleteCollectionWorkers = o.DeleteCollectionWorkers;
  return r;
}

class SimpleRestOptionsFactory final : public generic::RESTOptionsGetter {
 public:
  SimpleRestOptionsFactory(HoardOptions o, StorageDecorators d)
      : options_(std::move(o)),
        decorators_(std::move(d)),
        config_(std::make_shared<const storage::storagebackend::Config>(options_.StorageConfig)) {}
  base::Result<generic::RESTOptions> GetRESTOptions(const schema::GroupResource& gr) const override {
    auto r = Common(options_, decorators_);
    r.StorageConfig = config_;
    // An empty group gives "/pods" for pods, while deployments in apps gives "apps/deployments"
    // with no leading slash.
    r.ResourcePrefix = gr.Group.empty() ? "/" + gr.Resource : gr.Group + "/" + gr.Resource;
    return r;
  }

 private:
  // Must stay declared before config_: members are initialised in this order, and config_ is
  // copied from options_ because the parameter o has been moved from by then.
  HoardOptions options_;
  StorageDecorators decorators_;
  std::shared_ptr<const storage::storagebackend::Config> config_;
};

// Asks the storage factory anew on each call, so resources may live in different backends. The
// factory is shared and must not be null.
class StorageFactoryRestOptionsFactory final : public generic::RESTOptionsGetter {
 public:
  StorageFactoryRestOptionsFactory(HoardOptions o, std::shared_ptr<const server::storage::StorageFactory> f,
                                   StorageDecorators d)
      : options_(std::move(o)), factory_(std::move(f)), decorators_(std::move(d)) {}
  base::Result<generic::RESTOptions> GetRESTOptions(const schema::GroupResource& gr) const override {
    auto cfg = factory_->NewConfig(gr);
    if (!cfg.ok()) {
      // Keeps the factory's status code, so a caller can still branch on it, and names the
      // resource: the braces print as "{apps deployments}".
      return base::Status(cfg.status().code(),
                          fmt::format("unable to find storage destination for {{{} {}}}, due to {}", gr.Group,
                                      gr.Resource, cfg.status().message()));
    }
    auto r = Common(options_, decorators_);
    r.StorageConfig = std::make_shared<const storage::storagebackend::Config>(std::move(*cfg));
    r.ResourcePrefix = factory_->ResourcePrefix(gr);
    return r;
  }

 private:
  HoardOptions options_;
  std::shared_ptr<const server::storage::StorageFactory> factory_;
  StorageDecorators decorators_;
};

}  // namespace

// Hands out pointers to this record's own fields, so the record must stay at the same address
// until parsing is done.
void HoardOptions::AddFlags(util::flag::FlagSet& fs) {
  fs.StringSlice(&HoardServersOverrides, "hoard-servers-overrides",
                 "Per-resource hoard servers overrides, comma separated. The individual override format: "
                 "group/resource#servers, where servers are http://ip:port, semicolon separated.");
  fs.String(&DefaultStorageMediaType, "storage-media-type",
            "The media type to use to store objects in storage. Some resources or storage backends may only support "
            "a specific media type and will ignore this setting.");
  fs.Int(&DeleteCollectionWorkers, "delete-collection-workers",
         "Number of workers spawned for DeleteCollection call. These are used to speed up namespace cleanup.");
  fs.Bool(&EnableGarbageCollection, "enable-garbage-collector",
          "Enables the generic garbage collector. MUST be synced with the corresponding flag of the "
          "corv-controller-manager.");
  fs.Bool(&EnableWatchCache, "watch-cache", "Enable watch caching in the apiserver");
  fs.String(&StorageConfig.Type, "storage-backend",
            "The storage backend for persistence. Options: 'hoard3' (default), 'hoard2'.");
  fs.Int(&StorageConfig.DeserializationCacheSize, "deserialization-cache-size",
         "Number of deserialized json objects to cache in memory.");
  fs.StringSlice(&StorageConfig.ServerList, "hoard-servers",
                 "List of hoard servers to connect with (scheme://ip:port), comma separated.");
  fs.String(&StorageConfig.Prefix, "hoard-prefix", "The prefix to prepend to all resource paths in hoard.");
  fs.String(&StorageConfig.KeyFile, "hoard-keyfile", "SSL key file used to secure hoard communication.");
  fs.String(&StorageConfig.CertFile, "hoard-certfile", "SSL certification file used to secure hoard communication.");
  fs.String(&StorageConfig.CAFile, "hoard-cafile",
            "SSL Certificate Authority file used to secure hoard communication.");
  fs.Bool(&StorageConfig.Quorum, "hoard-quorum-read", "If true, enable quorum read.");
  fs.String(&EncryptionProviderConfigFilepath, "experimental-encryption-provider-config",
            "The file containing configuration for encryption providers to be used for storing secrets in hoard");
}

std::vector<base::Status> HoardOptions::Validate() const {
  // The header sets no default server list, so this fails until a flag or the embedding code fills
  // it.
  if (StorageConfig.ServerList.empty()) return {base::InvalidArgument("--hoard-servers must be specified")};
  return {};
}

void HoardOptions::ApplyTo(Config& c, StorageDecorators decorators) const {
  c.RESTOptionsGetter = std::make_shared<SimpleRestOptionsFactory>(*this, std::move(decorators));
}

void HoardOptions::ApplyWithStorageFactoryTo(std::shared_ptr<const server::storage::StorageFactory> factory,
                                             Config& c, StorageDecorators decorators) const {
  c.RESTOptionsGetter =
      std::make_shared<StorageFactoryRestOptionsFactory>(*this, std::move(factory), std::move(decorators));
}

}  // namespace unicorv::server::server::options
