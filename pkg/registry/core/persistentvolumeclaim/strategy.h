// PersistentVolumeClaim objects: the main path never writes the status and "status" never the spec.
#pragma once

#include <memory>

#include "pkg/api/types.h"
#include "pkg/registry/core/corestore/strategy.h"
#include "server/registry/corestore/attrs.h"

namespace unicorv::pkg::registry::core::persistentvolumeclaim {

namespace corestore = ::unicorv::pkg::registry::core::corestore;
namespace api = ::unicorv::pkg::api;
namespace rest = ::unicorv::server::registry::rest;

// Rules for creates and main-path updates. Unlike the volume strategy it does not override
// NamespaceScoped, so the base class's answer applies; claims live in a namespace.
class PersistentVolumeClaimStrategy : public corestore::Strategy<api::PersistentVolumeClaim> {
 public:

 protected:
  // Drops whatever status the request carried, such as phase Bound with a capacity, before the
  // claim is first stored.
  void PrepareCreate(const rest::Context&, api::PersistentVolumeClaim& o) const override { o.Status = {}; }
  // Copies the stored status over the sent one, so a main-path update can't change the phase.
  void PrepareUpdate(const rest::Context&, api::PersistentVolumeClaim& o, api::PersistentVolumeClaim& old) const override { o.Status = old.Status; }
  rest::FieldErrorList ValidateNew(const rest::Context&, api::PersistentVolumeClaim& o) const override;
  rest::FieldErrorList ValidateChange(const rest::Context&, api::PersistentVolumeClaim& o, api::PersistentVolumeClaim& old) const override;
};

// Shares the create rules of its base and differs in the update hooks alone.
class PersistentVolumeClaimStatusStrategy final : public PersistentVolumeClaimStrategy {
 protected:
  // Takes the place of the base hook instead of extending it: the sent status must survive here,
  // and the spec goes back to the stored one.
  void PrepareUpdate(const rest::Context&, api::PersistentVolumeClaim& o, api::PersistentVolumeClaim& old) const override { o.Spec = old.Spec; }
  rest::FieldErrorList ValidateChange(const rest::Context&, api::PersistentVolumeClaim& o, api::PersistentVolumeClaim& old) const override;
};

std::shared_ptr<const PersistentVolumeClaimStatusStrategy> StatusStrategy();

std::shared_ptr<const PersistentVolumeClaimStrategy> Strategy();
server::storage::AttrFunc GetAttrs();

}  // namespace unicorv::pkg::registry::core::persistentvolumeclaim
