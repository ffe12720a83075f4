// NodeRestriction: what a node (user "system:node:<name>" in
// "system:nodes") may write. It pairs with the node authorizer, which
// decides by verb and name only: here the objects themselves are checked.
//
// - pods: a node creates only mirror pods bound to itself that use no
//   secrets, config maps, claims or service account; it updates the status
//   of, evicts and deletes only pods bound to itself;
// - nodes: a node creates and changes only its own node object;
// - everything else passes.
// Writes of other users pass untouched.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "pkg/api/types.h"
#include "plugin/pkg/auth/authorizer/node/node_authorizer.h"
#include "server/admission/handler.h"
#include "server/admission/plugins.h"

namespace unicorv::plugin::pkg::admission::noderestriction {

namespace admission = ::unicorv::server::admission;
namespace api = ::unicorv::pkg::api;

inline constexpr char kPluginName[] = "NodeRestriction";

// The stored pod (NotFound when absent), for writes that carry none.
using PodGetter = std::function<base::Result<api::Pod>(const std::string& ns, const std::string& name)>;

class Plugin final : public admission::Interface {
 public:
  Plugin(std::shared_ptr<const auth::authorizer::node::NodeIdentifier> identifier, PodGetter pods)
      : handler_({admission::Operation::kCreate, admission::Operation::kUpdate, admission::Operation::kDelete}),
        identifier_(std::move(identifier)),
        pods_(std::move(pods)) {}

  admission::Error Admit(const admission::request::Context& ctx, const admission::Attributes& a) override;
  bool Handles(admission::Operation op) const override { return handler_.Handles(op); }

 private:
  admission::Error AdmitPod(const std::string& node, const admission::Attributes& a) const;
  admission::Error AdmitNode(const std::string& node, const admission::Attributes& a) const;
  // The node the pod of the request is bound to.
  base::Result<std::string> BoundNode(const admission::Attributes& a) const;

  admission::Handler handler_;
  const std::shared_ptr<const auth::authorizer::node::NodeIdentifier> identifier_;
  const PodGetter pods_;
};

void Register(admission::Plugins& plugins, PodGetter pods);

}  // namespace unicorv::plugin::pkg::admission::noderestriction
