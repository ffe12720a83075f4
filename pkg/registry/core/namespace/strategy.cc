/*
 * Fills in and checks namespace objects on create and update, and turns a namespace into the field
 * set that selectors are matched against. Creation is handled once, in the base strategy; the
 * status and finalize strategies differ only in what they take back from the old object and which
 * update check they run. The strategies hold no data here, so one shared const instance of each
 * serves all callers.
 */
#include "pkg/registry/core/namespace/strategy.h"

#include <algorithm>
#include <utility>

#include "pkg/api/validation/namespace.h"

namespace unicorv::pkg::registry::core::namespace_ {

namespace validation = ::unicorv::pkg::api::validation;

// Whatever phase the client sent is overwritten. Finalizers the client named stay, and ours is
// appended only if absent: {"a"} becomes {"a", "corvane"}, while {"corvane"} is left as it is.
void NamespaceStrategy::PrepareCreate(const rest::Context&, api::Namespace& ns) const {
  ns.Status.Phase = "Active";
  auto& f = ns.Spec.Finalizers;
  if (std::find(f.begin(), f.end(), api::kFinalizerCorvane) == f.end()) f.push_back(api::kFinalizerCorvane);
}

// Copies back just these two fields. Anything else the client changed in the object goes on to
// ValidateChange as sent.
void NamespaceStrategy::PrepareUpdate(const rest::Context&, api::Namespace& ns, api::Namespace& old) const {
  ns.Spec.Finalizers = old.Spec.Finalizers;
  ns.Status.Phase = old.Status.Phase;
}

rest::FieldErrorList NamespaceStrategy::ValidateNew(const rest::Context&, api::Namespace& ns) const {
  return validation::ValidateNamespace(ns);
}

rest::FieldErrorList NamespaceStrategy::ValidateChange(const rest::Context&, api::Namespace& ns,
                                                       api::Namespace& old) const {
  // The new object is judged before the update check puts the old finalizers
  // and status back into it; two arguments of one call have no set order.
  rest::FieldErrorList errs = validation::ValidateNamespace(ns);
  return corestore::Join(std::move(errs), validation::ValidateNamespaceUpdate(ns, old));
}

// Runs the status check alone, without the full ValidateNamespace pass that the main path makes
// first.
rest::FieldErrorList NamespaceStatusStrategy::ValidateChange(const rest::Context&, api::Namespace& ns,
                                                             api::Namespace& old) const {
  return validation::ValidateNamespaceStatusUpdate(ns, old);
}

rest::FieldErrorList NamespaceFinalizeStrategy::ValidateChange(const rest::Context&, api::Namespace& ns,
                                                               api::Namespace& old) const {
  return validation::ValidateNamespaceFinalizeUpdate(ns, old);
}

// The local static is built on the first call, which C++11 makes safe when several threads arrive
// at once; later calls hand out the same object.
std::shared_ptr<const NamespaceStrategy> Strategy() {
  static const auto s = std::make_shared<const NamespaceStrategy>();
  return s;
}
std::shared_ptr<const NamespaceStatusStrategy> StatusStrategy() {
  static const auto s = std::make_shared<const NamespaceStatusStrategy>();
  return s;
}
std::shared_ptr<const NamespaceFinalizeStrategy> FinalizeStrategy() {
  static const auto s = std::make_shared<const NamespaceFinalizeStrategy>();
  return s;
}

// Adds the name under plain "name" and the phase as "status.phase", so a selector such as
// status.phase=Active can match. The empty string is passed because a namespace lies in no
// namespace itself.
machinery::fields::Set NamespaceToSelectableFields(const api::Namespace& ns) {
  machinery::fields::Set set = server::registry::corestore::ObjectMetaFieldsSet(ns.ObjectMeta.Name, "", false);
  return server::registry::generic::MergeFieldsSets(
      set, {{"name", ns.ObjectMeta.Name}, {"status.phase", ns.Status.Phase}});
}

server::storage::AttrFunc GetAttrs() {
  return server::registry::corestore::MakeAttrFunc(server::registry::corestore::AttrSpec<api::Namespace>{
      "not a namespace", false, [](const api::Namespace& ns) { return NamespaceToSelectableFields(ns); }});
}

}  // namespace unicorv::pkg::registry::core::namespace_
