// Typed access to replication controllers over their standard storage (the
// scale subresource reaches the store through it). Lists refuse field
// selectors.
// Store errors come back unchanged, with no object.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "pkg/api/types.h"
#include "pkg/registry/core/corestore/typed.h"
#include "server/registry/rest/rest.h"

namespace unicorv::pkg::registry::core::replicationcontroller {

namespace corestore = ::unicorv::pkg::registry::core::corestore;
namespace api = ::unicorv::pkg::api;
namespace rest = ::unicorv::server::registry::rest;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;
namespace metainternalversion = ::unicorv::machinery::apis::meta::internalversion;

class Registry {
 public:
  virtual ~Registry() = default;
  virtual corestore::Typed<api::ReplicationControllerList> ListControllers(const rest::Context& ctx,
      const metainternalversion::ListOptions* options) const = 0;
  virtual std::pair<rest::WatchPtr, rest::Error> WatchControllers(const rest::Context& ctx,
      const metainternalversion::ListOptions* options) const = 0;
  virtual corestore::Typed<api::ReplicationController> GetController(const rest::Context& ctx, const std::string& name,
      const metav1::GetOptions& options) const = 0;
  virtual corestore::Typed<api::ReplicationController> CreateController(const rest::Context& ctx, const api::ReplicationController& obj) const = 0;
  // Replaces the stored object by `obj` (found by its own name).
  virtual corestore::Typed<api::ReplicationController> UpdateController(const rest::Context& ctx, const api::ReplicationController& obj) const = 0;
  virtual rest::Error DeleteController(const rest::Context& ctx, const std::string& name) const = 0;
};

std::shared_ptr<const Registry> NewRegistry(std::shared_ptr<const rest::StandardStorage> storage);

}  // namespace unicorv::pkg::registry::core::replicationcontroller
