// Typed access to secrets over their standard storage, for code that
// reads and writes them without going through the REST path.
// Store errors come back unchanged, with no object.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "pkg/api/types.h"
#include "pkg/registry/core/corestore/typed.h"
#include "server/registry/rest/rest.h"

namespace unicorv::pkg::registry::core::secret {

namespace corestore = ::unicorv::pkg::registry::core::corestore;
namespace api = ::unicorv::pkg::api;
namespace rest = ::unicorv::server::registry::rest;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;
namespace metainternalversion = ::unicorv::machinery::apis::meta::internalversion;

class Registry {
 public:
  virtual ~Registry() = default;
  virtual corestore::Typed<api::SecretList> ListSecrets(const rest::Context& ctx,
      const metainternalversion::ListOptions* options) const = 0;
  virtual std::pair<rest::WatchPtr, rest::Error> WatchSecrets(const rest::Context& ctx,
      const metainternalversion::ListOptions* options) const = 0;
  virtual corestore::Typed<api::Secret> GetSecret(const rest::Context& ctx, const std::string& name,
      const metav1::GetOptions& options) const = 0;
  virtual corestore::Typed<api::Secret> CreateSecret(const rest::Context& ctx, const api::Secret& obj) const = 0;
  // Replaces the stored object by `obj` (found by its own name).
  virtual corestore::Typed<api::Secret> UpdateSecret(const rest::Context& ctx, const api::Secret& obj) const = 0;
  virtual rest::Error DeleteSecret(const rest::Context& ctx, const std::string& name) const = 0;
};

std::shared_ptr<const Registry> NewRegistry(std::shared_ptr<const rest::StandardStorage> storage);

}  // namespace unicorv::pkg::registry::core::secret
