/*
 * Wraps the inner node-restriction plugin so that its pod lookups go through a source that arrives
 * after construction. The inner plugin holds a callback that reads the pod getter afresh at each
 * lookup, so the sources have to be set before a request that needs a stored pod.
 */
#include "pkg/corvapiserver/plugins/noderestriction.h"

namespace unicorv::pkg::corvapiserver::plugins {

namespace noderestriction = ::unicorv::plugin::pkg::admission::noderestriction;

NodeRestriction::NodeRestriction()
    : inner_(std::make_unique<noderestriction::Plugin>(
          ::unicorv::plugin::pkg::auth::authorizer::node::NewDefaultNodeIdentifier(),
          // The inner plugin lives no longer than this one.
          [this](const std::string& ns, const std::string& name) -> base::Result<api::Pod> {
            // Before a source is set, a lookup ends in an error status instead of a null
            // dereference.
            if (!pods_) return base::FailedPrecondition("the pod cannot be looked up");
            auto got = pods_->Get(server::admission::request::Context(), ns, name);
            if (got.err) return got.err.ToStatus();
            return std::move(got.value);
          })) {}

server::admission::Error NodeRestriction::Validate() const {
  if (!pods_) return server::admission::Error(base::FailedPrecondition("missing pod getter"));
  return {};
}

void RegisterNodeRestriction(server::admission::Plugins& plugins) {
  plugins.Register(noderestriction::kPluginName,
                   [](const std::optional<std::string>&) -> base::Result<server::admission::InterfacePtr> {
                     // The configuration argument is ignored, and the new instance still lacks its
                     // pod source.
                     return server::admission::InterfacePtr(std::make_shared<NodeRestriction>());
                   });
}

}  // namespace unicorv::pkg::corvapiserver::plugins
