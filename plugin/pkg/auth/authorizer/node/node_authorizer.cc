/*
 * Decides requests made by nodes. Authorize first turns the user into a node name, then picks a
 * check by resource. For secrets, config maps, claims and volumes the graph alone decides, and the
 * fixed rules are not asked. For pods and nodes the checks here can only narrow: a request that
 * passes them must still be allowed by the rules. Anything else goes straight to the rules.
 */
#include "plugin/pkg/auth/authorizer/node/node_authorizer.h"

#include <algorithm>

#include "fmt/format.h"
#include "machinery/fields/fields.h"
#include "plugin/pkg/auth/authorizer/rbac/rbac.h"

namespace unicorv::plugin::pkg::auth::authorizer::node {

namespace {

// Name prefix and group are both required; a user with just one of them is not a node.
class DefaultNodeIdentifier final : public NodeIdentifier {
 public:
  std::pair<std::string, bool> NodeIdentity(const server::authentication::user::Info* user) const override {
    if (!user) return {"", false};
    const std::string& name = user->GetName();
    if (!name.starts_with(kNodeUserPrefix)) return {"", false};
    const auto& groups = user->GetGroups();
    if (std::find(groups.begin(), groups.end(), kNodesGroup) == groups.end()) return {"", false};
    // The array size counts the closing NUL, hence the minus one: 13 - 1 = 12, so "system:node:n1"
    // gives "n1". The bare prefix gives "".
    return {name.substr(sizeof(kNodeUserPrefix) - 1), true};
  }
};

// A list or watch that carries a name is not a collection read; it is checked like any other
// request for a single object.
bool IsCollectionRead(const authz::Attributes& attrs) {
  return attrs.GetName().empty() && (attrs.GetVerb() == "list" || attrs.GetVerb() == "watch");
}

}  // namespace

std::shared_ptr<const NodeIdentifier> NewDefaultNodeIdentifier() {
  return std::make_shared<const DefaultNodeIdentifier>();
}

authz::Decision NodeAuthorizer::Authorize(const server::endpoints::request::Context&,
                                          const authz::Attributes& attrs) const {
  auto [node, is_node] = identifier_->NodeIdentity(attrs.GetUser().get());
  if (!is_node) return authz::Decision::Deny();
  // The user is in the nodes group but its name ends at the prefix. Stopping here lets the checks
  // below count on a node name that is not empty.
  if (node.empty()) return authz::Decision::Deny("unknown node");
  // Only the core group, whose name is empty, has these special cases. A resource called "secrets"
  // in another group goes by the rules.
  if (attrs.IsResourceRequest() && attrs.GetAPIGroup().empty()) {
    const std::string& r = attrs.GetResource();
    if (r == "secrets") return AuthorizeGet(node, VertexType::kSecret, attrs);
    if (r == "configmaps") return AuthorizeGet(node, VertexType::kConfigMap, attrs);
    if (r == "persistentvolumeclaims") return AuthorizeGet(node, VertexType::kPersistentVolumeClaim, attrs);
    if (r == "persistentvolumes") return AuthorizeGet(node, VertexType::kPersistentVolume, attrs);
    if (r == "pods") return AuthorizePod(node, attrs);
    if (r == "nodes") return AuthorizeNode(node, attrs);
  }
  return ByRules(attrs);
}

authz::Decision NodeAuthorizer::ByRules(const authz::Attributes& attrs) const {
  if (rbac::RulesAllow(attrs, rules_)) return authz::Decision::Allow();
  return authz::Decision::Deny();
}

// Objects a pod uses: only a named get, and only along the graph.
authz::Decision NodeAuthorizer::AuthorizeGet(const std::string& node, VertexType type,
                                             const authz::Attributes& attrs) const {
  // A list or watch has no single object to look up in the graph, so it is refused even when the
  // node's pods use everything it would return.
  if (attrs.GetVerb() != "get" || attrs.GetName().empty() || !attrs.GetSubresource().empty()) {
    return authz::Decision::Deny(fmt::format("can only get individual {}", attrs.GetResource()));
  }
  if (!graph_->HasPath(node, type, attrs.GetNamespace(), attrs.GetName())) {
    return authz::Decision::Deny(
        fmt::format("no path found to object from node {}", node));
  }
  return authz::Decision::Allow();
}

authz::Decision NodeAuthorizer::AuthorizeNarrowed(const std::string& node, const std::string& field,
                                                  const authz::Attributes& attrs) const {
  auto sel = machinery::fields::ParseSelector(attrs.GetFieldSelector());
  // The parse result must be tested first, as there is no selector to ask after a failure. For
  // node n1, "spec.nodeName=n1,metadata.namespace=ns" passes, since further terms only narrow it;
  // "spec.nodeName!=n1" does not.
  if (!sel.ok() || sel->RequiresExactMatch(field) != node) {
    return authz::Decision::Deny(fmt::format("can only {} {} with the field selector {}={}", attrs.GetVerb(),
                                             attrs.GetResource(), field, node));
  }
  return ByRules(attrs);
}

// A named pod only when it is bound to this node; lists and watches only of
// the pods bound to it; creating (mirror pods) goes by the rules.
authz::Decision NodeAuthorizer::AuthorizePod(const std::string& node, const authz::Attributes& attrs) const {
  if (IsCollectionRead(attrs)) return AuthorizeNarrowed(node, "spec.nodeName", attrs);
  if (attrs.GetName().empty()) return ByRules(attrs);
  // This must come before the graph check: a pod about to be created is not in the graph yet and
  // would be refused.
  if (attrs.GetVerb() == "create" && attrs.GetSubresource().empty()) return ByRules(attrs);
  // Subresources are covered too, so updating the status of a pod needs that pod to be bound to
  // this node.
  if (!graph_->HasPath(node, VertexType::kPod, attrs.GetNamespace(), attrs.GetName())) {
    return authz::Decision::Deny(fmt::format("pod is not bound to node {}", node));
  }
  return ByRules(attrs);
}

// The node's own object only; creating it goes by the rules (admission
// checks the name).
authz::Decision NodeAuthorizer::AuthorizeNode(const std::string& node, const authz::Attributes& attrs) const {
  if (IsCollectionRead(attrs)) return AuthorizeNarrowed(node, "metadata.name", attrs);
  if (attrs.GetName().empty()) return ByRules(attrs);
  if (attrs.GetName() != node) return authz::Decision::Deny(fmt::format("node {} may only access its own node", node));
  return ByRules(attrs);
}

}  // namespace unicorv::plugin::pkg::auth::authorizer::node
