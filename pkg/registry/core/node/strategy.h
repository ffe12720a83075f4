// Nodes: created as sent (status included); the main path keeps the status,
// "status" keeps the spec; selectable by name and schedulability, indexed by
// name for the watch cache.
#pragma once

#include <memory>
#include <vector>

#include "pkg/api/types.h"
#include "pkg/registry/core/corestore/strategy.h"
#include "server/registry/corestore/attrs.h"

namespace unicorv::pkg::registry::core::node {

namespace corestore = ::unicorv::pkg::registry::core::corestore;
namespace api = ::unicorv::pkg::api;
namespace rest = ::unicorv::server::registry::rest;

class NodeStrategy : public corestore::Strategy<api::Node>, public rest::RESTExportStrategy {
 public:
  bool NamespaceScoped() const override { return false; }
  // Unless exact, the status is cleared.
  rest::Error Export(const rest::Context&, machinery::runtime::Object& obj, bool exact) const override;

 protected:
  void PrepareUpdate(const rest::Context&, api::Node& n, api::Node& old) const override { n.Status = old.Status; }
  rest::FieldErrorList ValidateNew(const rest::Context&, api::Node& n) const override;
  rest::FieldErrorList ValidateChange(const rest::Context&, api::Node& n, api::Node& old) const override;
};

class NodeStatusStrategy final : public NodeStrategy {
 protected:
  void PrepareUpdate(const rest::Context&, api::Node& n, api::Node& old) const override { n.Spec = old.Spec; }
  rest::FieldErrorList ValidateChange(const rest::Context&, api::Node& n, api::Node& old) const override;
};

std::shared_ptr<const NodeStrategy> Strategy();
std::shared_ptr<const NodeStatusStrategy> StatusStrategy();

inline constexpr char kNameIndex[] = "metadata.name";
machinery::fields::Set NodeToSelectableFields(const api::Node& n);
server::storage::AttrFunc GetAttrs();
// The selectors over GetAttrs, with the node name as watch index.
server::storage::SelectionPredicate MatchNode(const machinery::labels::Selector& label,
                                              const machinery::fields::Selector& field);
std::vector<server::storage::MatchValue> NodeNameTriggerFunc(machinery::runtime::Object& obj);

}  // namespace unicorv::pkg::registry::core::node
