/*
 * Supplies the node-specific rules that plug into the shared store code: validation, export, and
 * the attributes by which nodes are listed and watched. A main-path update runs the full node
 * check and then the update check, while a status update runs the update check alone. Selection
 * flows from NodeToSelectableFields through GetAttrs into MatchNode, and NodeNameTriggerFunc
 * supplies the matching index value.
 */
#include "pkg/registry/core/node/strategy.h"

#include <utility>

#include "pkg/api/validation/node.h"

namespace unicorv::pkg::registry::core::node {

namespace validation = ::unicorv::pkg::api::validation;

// Changes obj in place. An object of another type is refused before anything is written to it.
rest::Error NodeStrategy::Export(const rest::Context&, machinery::runtime::Object& obj, bool exact) const {
  api::Node* n = obj.As<api::Node>();
  if (n == nullptr) return base::InvalidArgument("unexpected object: " + obj.TypeName());
  if (!exact) n->Status = {};
  return {};
}

rest::FieldErrorList NodeStrategy::ValidateNew(const rest::Context&, api::Node& n) const {
  return validation::ValidateNode(n);
}

rest::FieldErrorList NodeStrategy::ValidateChange(const rest::Context&, api::Node& n, api::Node& old) const {
  // The new object is judged before the update check writes into it; two
  // arguments of one call have no set order.
  rest::FieldErrorList errs = validation::ValidateNode(n);
  return corestore::Join(std::move(errs), validation::ValidateNodeUpdate(n, old));
}

rest::FieldErrorList NodeStatusStrategy::ValidateChange(const rest::Context&, api::Node& n, api::Node& old) const {
  return validation::ValidateNodeUpdate(n, old);
}

std::shared_ptr<const NodeStrategy> Strategy() {
  // Built once, on first use, and shared by later callers, so a strategy must not hold state that
  // belongs to one request.
  static const auto s = std::make_shared<const NodeStrategy>();
  return s;
}

std::shared_ptr<const NodeStatusStrategy> StatusStrategy() {
  static const auto s = std::make_shared<const NodeStatusStrategy>();
  return s;
}

machinery::fields::Set NodeToSelectableFields(const api::Node& n) {
  // Field selectors compare text, so the flag is spelled out: a schedulable node answers to
  // "spec.unschedulable=false".
  return {{"metadata.name", n.ObjectMeta.Name}, {"spec.unschedulable", n.Spec.Unschedulable ? "true" : "false"}};
}

server::storage::AttrFunc GetAttrs() {
  return server::registry::corestore::MakeAttrFunc(server::registry::corestore::AttrSpec<api::Node>{
      "not a node", false, [](const api::Node& n) { return NodeToSelectableFields(n); }});
}

server::storage::SelectionPredicate MatchNode(const machinery::labels::Selector& label,
                                              const machinery::fields::Selector& field) {
  return server::registry::corestore::Match(label, field, GetAttrs(), {kNameIndex});
}

std::vector<server::storage::MatchValue> NodeNameTriggerFunc(machinery::runtime::Object& obj) {
  // The key must stay the one MatchNode passes as its index, and the value the one published under
  // "metadata.name"; otherwise an indexed watch would miss its node.
  return {{kNameIndex, corestore::Cast<api::Node>(obj).ObjectMeta.Name}};
}

}  // namespace unicorv::pkg::registry::core::node
