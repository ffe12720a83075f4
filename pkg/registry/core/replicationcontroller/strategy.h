// Replication controllers: generation 1 on create and raised by every spec
// change, the status split with "status", and dependents orphaned unless a
// delete says otherwise.
#pragma once

#include <memory>

#include "pkg/api/types.h"
#include "pkg/registry/core/corestore/strategy.h"
#include "server/registry/corestore/attrs.h"

namespace unicorv::pkg::registry::core::replicationcontroller {

namespace corestore = ::unicorv::pkg::registry::core::corestore;
namespace api = ::unicorv::pkg::api;
namespace rest = ::unicorv::server::registry::rest;

// The two bases split the work: corestore::Strategy declares the protected hooks that receive
// typed controllers, and the garbage collection base is the one that exposes the delete policy.
class RCStrategy : public corestore::Strategy<api::ReplicationController>,
                   public rest::GarbageCollectionDeleteStrategy {
 public:
  rest::GarbageCollectionPolicy DefaultGarbageCollectionPolicy() const override { return rest::kOrphanDependents; }

 protected:
  void PrepareCreate(const rest::Context&, api::ReplicationController& rc) const override;
  // Both objects arrive as mutable references, so the hook edits rc in place; old is the version
  // that rc is compared with.
  void PrepareUpdate(const rest::Context&, api::ReplicationController& rc,
                     api::ReplicationController& old) const override;
  rest::FieldErrorList ValidateNew(const rest::Context&, api::ReplicationController& rc) const override;
  rest::FieldErrorList ValidateChange(const rest::Context&, api::ReplicationController& rc,
                                      api::ReplicationController& old) const override;
};

// Inherits creation and the delete policy and replaces the two update hooks outright. The base
// PrepareUpdate is not called, so its preparation of a spec change does not run for a status
// write.
class RCStatusStrategy final : public RCStrategy {
 protected:
  void PrepareUpdate(const rest::Context&, api::ReplicationController& rc,
                     api::ReplicationController& old) const override {
    // With 3 replicas in old, a status write that carries 5 leaves 3 here. Metadata and status
    // stay as the caller sent them at this step.
    rc.Spec = old.Spec;
  }
  rest::FieldErrorList ValidateChange(const rest::Context&, api::ReplicationController& rc,
                                      api::ReplicationController& old) const override;
};

std::shared_ptr<const RCStrategy> Strategy();
std::shared_ptr<const RCStatusStrategy> StatusStrategy();
machinery::fields::Set ControllerToSelectableFields(const api::ReplicationController& rc);
server::storage::AttrFunc GetAttrs();

}  // namespace unicorv::pkg::registry::core::replicationcontroller
