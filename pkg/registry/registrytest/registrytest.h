// Fixtures for the core registry tests: a real embedded store reached through
// the version-3 storage, REST options that give each resource its own key
// prefix, and request contexts.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "machinery/runtime/object.h"
#include "machinery/util/errors/errors.h"

#include "pkg/api/register.h"
#include "pkg/api/types.h"
#include "server/endpoints/request/context.h"
#include "server/registry/generic/options.h"
#include "server/registry/rest/update.h"
#include "server/storage/testing/embedded_store.h"

namespace unicorv::pkg::registry::registrytest {

namespace generic = ::unicorv::server::registry::generic;
using Context = ::unicorv::server::endpoints::request::Context;

// The options of every resource: the store's "/registry" prefix, the core
// codec, the resource name as key prefix; `cached` puts the watch cache in
// front.
class Options final : public generic::RESTOptionsGetter {
 public:
  Options(std::shared_ptr<const server::storage::storagebackend::Config> config, bool cached)
      : config_(std::move(config)), cached_(cached) {}
  base::Result<generic::RESTOptions> GetRESTOptions(
      const machinery::runtime::schema::GroupResource& resource) const override;

 private:
  std::shared_ptr<const server::storage::storagebackend::Config> config_;
  bool cached_;
};

// One embedded store for a test; check started() first.
class Hoard {
 public:
  Hoard();
  const base::Status& started() const { return store_.Started(); }
  std::shared_ptr<const generic::RESTOptionsGetter> options(bool cached = false) const;
  std::shared_ptr<const server::storage::storagebackend::Config> config() const { return config_; }
  // A client of the store, for looking at keys and leases directly.
  std::shared_ptr<::unicorv::hoard::clientv3::Client> client() const { return store_.NewClient(); }
  // The seconds left on the lease of a key under "/registry" (0: none).
  int64_t TTL(const std::string& key) const;

 private:
  server::storage::testing::EmbeddedStore store_;
  std::shared_ptr<server::storage::storagebackend::Config> config_;
};

// The HTTP code of an API status error; 0 for none or a plain error.
int Code(const machinery::util::errors::Error& err);
// The fields of an API status error's causes, in order.
std::vector<std::string> CauseFields(const machinery::util::errors::Error& err);

// The names of a list's items.
template <class L>
std::vector<std::string> Names(const machinery::runtime::ObjectPtr& list) {
  std::vector<std::string> out;
  for (const auto& item : list->As<L>()->Items) out.push_back(item.ObjectMeta.Name);
  return out;
}

// An update through `path` (a store or a status path) of `obj` under its
// own name, the object as the whole new object.
template <class Path, class T>
server::registry::rest::UpdateResult Put(const Path& path, const Context& ctx, const T& obj) {
  return path.Update(ctx, obj.ObjectMeta.Name,
                     *server::registry::rest::DefaultUpdatedObjectInfo(machinery::runtime::MakeObject(obj),
                                                                       &pkg::api::Scheme()));
}

// A pod that passes validation: one container "app", restart Always.
pkg::api::Pod ValidPod(const std::string& ns, const std::string& name);

// A context in namespace `ns` ("" : none).
Context NamespaceContext(const std::string& ns);

}  // namespace unicorv::pkg::registry::registrytest
