// Controller revisions: stored as sent; the data of a revision never
// changes.
#pragma once

#include <memory>

#include "pkg/apis/apps/types.h"
#include "pkg/registry/core/corestore/strategy.h"
#include "server/registry/corestore/attrs.h"

namespace unicorv::pkg::registry::apps::controllerrevision {

namespace corestore = ::unicorv::pkg::registry::core::corestore;
namespace api = ::unicorv::pkg::apis::apps;
namespace rest = ::unicorv::server::registry::rest;

// Adds only the two validation steps and inherits everything else from corestore::Strategy. It has
// no fields of its own, so one const instance can serve all callers. Both overrides are protected:
// outside code reaches them through the base class.
class RevisionStrategy final : public corestore::Strategy<api::ControllerRevision> {
 protected:
  rest::FieldErrorList ValidateNew(const rest::Context&, api::ControllerRevision& r) const override;
  rest::FieldErrorList ValidateChange(const rest::Context&, api::ControllerRevision& r,
                                      api::ControllerRevision& old) const override;
};

// Returns the same instance on each call.
std::shared_ptr<const RevisionStrategy> Strategy();
server::storage::AttrFunc GetAttrs();

}  // namespace unicorv::pkg::registry::apps::controllerrevision
