// PersistentVolume objects: the main path never writes the status and "status" never the spec.
#pragma once

#include <memory>

#include "pkg/api/types.h"
#include "pkg/registry/core/corestore/strategy.h"
#include "server/registry/corestore/attrs.h"

namespace unicorv::pkg::registry::core::persistentvolume {

namespace corestore = ::unicorv::pkg::registry::core::corestore;
namespace api = ::unicorv::pkg::api;
namespace rest = ::unicorv::server::registry::rest;

// Rules for creates and main-path updates. The hooks edit the incoming object in place and leave
// its metadata alone.
class PersistentVolumeStrategy : public corestore::Strategy<api::PersistentVolume> {
 public:
  bool NamespaceScoped() const override { return false; }

 protected:
  // A status sent on create is discarded without an error, so a new volume starts with an empty
  // one.
  void PrepareCreate(const rest::Context&, api::PersistentVolume& o) const override { o.Status = {}; }
  // The stored status overwrites the sent one: a request with a new capacity and phase Bound
  // changes the capacity alone.
  void PrepareUpdate(const rest::Context&, api::PersistentVolume& o, api::PersistentVolume& old) const override { o.Status = old.Status; }
  rest::FieldErrorList ValidateNew(const rest::Context&, api::PersistentVolume& o) const override;
  rest::FieldErrorList ValidateChange(const rest::Context&, api::PersistentVolume& o, api::PersistentVolume& old) const override;
};

// Inherits scope and create rules from the main strategy and replaces only the update hooks.
class PersistentVolumeStatusStrategy final : public PersistentVolumeStrategy {
 protected:
  // Replaces the base hook and must not call it, since that would put the old status back and turn
  // a status update into a no-op.
  void PrepareUpdate(const rest::Context&, api::PersistentVolume& o, api::PersistentVolume& old) const override { o.Spec = old.Spec; }
  rest::FieldErrorList ValidateChange(const rest::Context&, api::PersistentVolume& o, api::PersistentVolume& old) const override;
};

std::shared_ptr<const PersistentVolumeStatusStrategy> StatusStrategy();

std::shared_ptr<const PersistentVolumeStrategy> Strategy();
server::storage::AttrFunc GetAttrs();

}  // namespace unicorv::pkg::registry::core::persistentvolume
