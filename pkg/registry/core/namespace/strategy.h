// Namespaces: created "Active" with the "corvane" finalizer; the main path
// never changes finalizers or phase, "status" only the phase, "finalize"
// only the finalizers.
#pragma once

#include <memory>

#include "pkg/api/types.h"
#include "pkg/registry/core/corestore/strategy.h"
#include "server/registry/corestore/attrs.h"

namespace unicorv::pkg::registry::core::namespace_ {

namespace corestore = ::unicorv::pkg::registry::core::corestore;
namespace api = ::unicorv::pkg::api;
namespace rest = ::unicorv::server::registry::rest;

// Serves the main path and is the base of the other two, which inherit its create hooks unchanged
// and override only the update hooks. A change to PrepareCreate or ValidateNew therefore reaches
// all three.
class NamespaceStrategy : public corestore::Strategy<api::Namespace> {
 public:
  // Namespace objects belong to the whole cluster, not to a namespace.
  bool NamespaceScoped() const override { return false; }

 protected:
  void PrepareCreate(const rest::Context&, api::Namespace& ns) const override;
  void PrepareUpdate(const rest::Context&, api::Namespace& ns, api::Namespace& old) const override;
  rest::FieldErrorList ValidateNew(const rest::Context&, api::Namespace& ns) const override;
  rest::FieldErrorList ValidateChange(const rest::Context&, api::Namespace& ns, api::Namespace& old) const override;
};

class NamespaceStatusStrategy final : public NamespaceStrategy {
 protected:
  void PrepareUpdate(const rest::Context&, api::Namespace& ns, api::Namespace& old) const override {
    // The whole spec goes back, finalizers included. The base version is not called, since it
    // would also restore the old phase, the one thing this path is there to change.
    ns.Spec = old.Spec;
  }
  rest::FieldErrorList ValidateChange(const rest::Context&, api::Namespace& ns, api::Namespace& old) const override;
};

class NamespaceFinalizeStrategy final : public NamespaceStrategy {
 protected:
  void PrepareUpdate(const rest::Context&, api::Namespace& ns, api::Namespace& old) const override {
    // The mirror of the status strategy: the whole status goes back, and the base version is not
    // called because it would undo the finalizer change.
    ns.Status = old.Status;
  }
  rest::FieldErrorList ValidateChange(const rest::Context&, api::Namespace& ns, api::Namespace& old) const override;
};

std::shared_ptr<const NamespaceStrategy> Strategy();
std::shared_ptr<const NamespaceStatusStrategy> StatusStrategy();
std::shared_ptr<const NamespaceFinalizeStrategy> FinalizeStrategy();

machinery::fields::Set NamespaceToSelectableFields(const api::Namespace& ns);
server::storage::AttrFunc GetAttrs();

}  // namespace unicorv::pkg::registry::core::namespace_
