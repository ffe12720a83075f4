// Typed access to services over their standard storage and its export.
// Address and port allocation is not done here: that is the service REST.
// Store errors come back unchanged, with no object.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "pkg/api/types.h"
#include "pkg/registry/core/corestore/typed.h"
#include "server/registry/rest/rest.h"

namespace unicorv::pkg::registry::core::service {

namespace corestore = ::unicorv::pkg::registry::core::corestore;
namespace api = ::unicorv::pkg::api;
namespace rest = ::unicorv::server::registry::rest;
namespace metav1 = ::unicorv::machinery::apis::meta::v1;
namespace metainternalversion = ::unicorv::machinery::apis::meta::internalversion;

class Registry {
 public:
  virtual ~Registry() = default;
  virtual corestore::Typed<api::ServiceList> ListServices(const rest::Context& ctx,
      const metainternalversion::ListOptions* options) const = 0;
  virtual std::pair<rest::WatchPtr, rest::Error> WatchServices(const rest::Context& ctx,
      const metainternalversion::ListOptions* options) const = 0;
  virtual corestore::Typed<api::Service> GetService(const rest::Context& ctx, const std::string& name,
      const metav1::GetOptions& options) const = 0;
  virtual corestore::Typed<api::Service> CreateService(const rest::Context& ctx, const api::Service& obj) const = 0;
  // Replaces the stored object by `obj` (found by its own name).
  virtual corestore::Typed<api::Service> UpdateService(const rest::Context& ctx, const api::Service& obj) const = 0;
  virtual rest::Error DeleteService(const rest::Context& ctx, const std::string& name) const = 0;
  virtual corestore::Typed<api::Service> ExportService(const rest::Context& ctx, const std::string& name,
      const metav1::ExportOptions& options) const = 0;
};

std::shared_ptr<const Registry> NewRegistry(std::shared_ptr<const rest::StandardStorage> storage, std::shared_ptr<const rest::Exporter> exporter);

}  // namespace unicorv::pkg::registry::core::service
