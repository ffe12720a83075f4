// Deployments: status reset on create, generation raised by spec or
// annotation changes, and the status path that keeps the spec and labels.
#pragma once

#include <memory>

#include "pkg/apis/extensions/types.h"
#include "pkg/registry/core/corestore/strategy.h"
#include "server/registry/corestore/attrs.h"

namespace unicorv::pkg::registry::extensions::deployment {

namespace corestore = ::unicorv::pkg::registry::core::corestore;
namespace ext = ::unicorv::pkg::apis::extensions;
namespace rest = ::unicorv::server::registry::rest;

// Rules for ordinary deployment writes. The hooks are protected overrides, meant to be run by the
// base strategy and not by users of this class.
class DeploymentStrategy : public corestore::Strategy<ext::Deployment>, public rest::GarbageCollectionDeleteStrategy {
 public:
  // Applies when a delete request names no policy of its own: dependents such as replica sets are
  // left in place.
  rest::GarbageCollectionPolicy DefaultGarbageCollectionPolicy() const override { return rest::kOrphanDependents; }

 protected:
  void PrepareCreate(const rest::Context&, ext::Deployment& d) const override;
  void PrepareUpdate(const rest::Context&, ext::Deployment& d, ext::Deployment& old) const override;
  rest::FieldErrorList ValidateNew(const rest::Context&, ext::Deployment& d) const override;
  rest::FieldErrorList ValidateChange(const rest::Context&, ext::Deployment& d, ext::Deployment& old) const override;
};

// Inherits the create hooks and the deletion policy and replaces both update hooks, so a change to
// the main update rules does not reach status writes.
class DeploymentStatusStrategy final : public DeploymentStrategy {
 protected:
  void PrepareUpdate(const rest::Context&, ext::Deployment& d, ext::Deployment& old) const override;
  rest::FieldErrorList ValidateChange(const rest::Context&, ext::Deployment& d, ext::Deployment& old) const override;
};

// Repeated calls return the same const instance, so a strategy must not hold state belonging to
// one request.
std::shared_ptr<const DeploymentStrategy> Strategy();
std::shared_ptr<const DeploymentStatusStrategy> StatusStrategy();
server::storage::AttrFunc GetAttrs();

}  // namespace unicorv::pkg::registry::extensions::deployment
