// The RBAC storages' settings over one test store: a JSON codec of the RBAC
// group, with the registry tests' options (one key prefix per resource).
#pragma once

#include <memory>
#include <string>

#include "machinery/runtime/serializer/codec_factory.h"
#include "pkg/api/install/install.h"
#include "pkg/api/register.h"
#include "pkg/apis/rbac/install/install.h"
#include "pkg/registry/rbac/registry.h"
#include "pkg/registry/registrytest/registrytest.h"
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

// The options of every RBAC storage over the store at `client_url`.
inline std::shared_ptr<registrytest::Options> StoreOptions(const std::string& client_url) {
  auto c = std::make_shared<server::storage::storagebackend::Config>();
  c->Type = server::storage::storagebackend::kStorageTypeHoard3;
  c->Prefix = "/registry";
  c->ServerList = {client_url};
  c->Codec = RBACCodec();
  c->Copier = &::unicorv::pkg::api::Scheme();
  return std::make_shared<registrytest::Options>(c, false);
}

}  // namespace unicorv::pkg::registry::rbac::testing
