// The RBAC storages' settings over one test store: a JSON codec of the RBAC
// group and one key prefix per resource, undecorated.
#pragma once

#include <memory>
#include <string>

#include "machinery/runtime/serializer/codec_factory.h"
#include "pkg/api/install/install.h"
#include "pkg/api/register.h"
#include "pkg/apis/rbac/install/install.h"
#include "pkg/registry/rbac/registry.h"
#include "server/registry/generic/storage_decorator.h"
#include "server/storage/storagebackend/config.h"

namespace unicorv::pkg::registry::rbac::testing {

inline std::shared_ptr<const machinery::runtime::Codec> RBACCodec() {
  namespace runtime = ::unicorv::machinery::runtime;
  ::unicorv::pkg::api::install::InstallDefault();
  ::unicorv::pkg::apis::rbac::install::InstallDefault();
  const auto& f = ::unicorv::pkg::api::Codecs();
  auto [info, found] = runtime::SerializerInfoForMediaType(f.SupportedMediaTypes(), "application/json");
  return f.CodecForVersions(info.Serializer, f.UniversalDeserializer(),
                            std::make_shared<runtime::GroupVersion>(api::kGroupName, "v1beta1"), nullptr);
}

class PrefixOptions final : public generic::RESTOptionsGetter {
 public:
  explicit PrefixOptions(std::shared_ptr<const server::storage::storagebackend::Config> c) : c_(std::move(c)) {}
  base::Result<generic::RESTOptions> GetRESTOptions(const machinery::runtime::schema::GroupResource& gr) const override {
    generic::RESTOptions o;
    o.StorageConfig = c_;
    o.ResourcePrefix = gr.Group + "/" + gr.Resource;
    o.Decorator = generic::UndecoratedStorage;
    return o;
  }

 private:
  std::shared_ptr<const server::storage::storagebackend::Config> c_;
};

// The options of every RBAC storage over the store at `client_url`.
inline std::shared_ptr<PrefixOptions> StoreOptions(const std::string& client_url) {
  auto c = std::make_shared<server::storage::storagebackend::Config>();
  c->Type = server::storage::storagebackend::kStorageTypeHoard3;
  c->Prefix = "/registry";
  c->ServerList = {client_url};
  c->Codec = RBACCodec();
  c->Copier = &::unicorv::pkg::api::Scheme();
  return std::make_shared<PrefixOptions>(c);
}

}  // namespace unicorv::pkg::registry::rbac::testing
