// The node authorizer: a node (user "system:node:<name>" in the group
// "system:nodes") may read its own node, the pods bound to it and the
// secrets, config maps, claims and volumes those pods use; for anything
// else it holds the fixed node rules. Requests of other users get no
// opinion, so the next authorizer decides.
//
// A node lists and watches pods only narrowed to its own with the field
// selector spec.nodeName=<name>, and nodes only with metadata.name=<name>;
// a wider list or watch is refused.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/apis/rbac/types.h"
#include "plugin/pkg/auth/authorizer/node/graph.h"
#include "server/authorization/authorizer/authorizer.h"

namespace unicorv::plugin::pkg::auth::authorizer::node {

namespace authz = ::unicorv::server::authorization::authorizer;

inline constexpr char kNodesGroup[] = "system:nodes";
inline constexpr char kNodeUserPrefix[] = "system:node:";

// (node name, is a node). A node user without a name is a node with "".
class NodeIdentifier {
 public:
  virtual ~NodeIdentifier() = default;
  virtual std::pair<std::string, bool> NodeIdentity(const server::authentication::user::Info* user) const = 0;
};
std::shared_ptr<const NodeIdentifier> NewDefaultNodeIdentifier();

class NodeAuthorizer final : public authz::Authorizer {
 public:
  NodeAuthorizer(std::shared_ptr<const Graph> graph, std::shared_ptr<const NodeIdentifier> identifier,
                 std::vector<::unicorv::pkg::apis::rbac::PolicyRule> rules)
      : graph_(std::move(graph)), identifier_(std::move(identifier)), rules_(std::move(rules)) {}

  authz::Decision Authorize(const server::endpoints::request::Context& ctx,
                            const authz::Attributes& attrs) const override;

 private:
  authz::Decision AuthorizeGet(const std::string& node, VertexType type, const authz::Attributes& attrs) const;
  authz::Decision AuthorizePod(const std::string& node, const authz::Attributes& attrs) const;
  authz::Decision AuthorizeNode(const std::string& node, const authz::Attributes& attrs) const;
  authz::Decision ByRules(const authz::Attributes& attrs) const;
  // A list or watch whose field selector pins `field` to the node.
  authz::Decision AuthorizeNarrowed(const std::string& node, const std::string& field,
                                    const authz::Attributes& attrs) const;

  const std::shared_ptr<const Graph> graph_;
  const std::shared_ptr<const NodeIdentifier> identifier_;
  const std::vector<::unicorv::pkg::apis::rbac::PolicyRule> rules_;
};

}  // namespace unicorv::plugin::pkg::auth::authorizer::node
