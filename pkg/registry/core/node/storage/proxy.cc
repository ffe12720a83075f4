/*
 * Connects a caller to a node through a proxy handler. Connect checks the options object, has
 * node::ResourceLocation resolve the id into a URL and transport, sets the path and passes the
 * result to the handler factory. A failure at either of the first two steps returns a null handler
 * with the error, and the factory is not called.
 */
#include "pkg/registry/core/node/storage/proxy.h"

#include "base/strings/url.h"
#include "pkg/api/types.h"

namespace unicorv::pkg::registry::core::node::storage {

namespace runtime = ::unicorv::machinery::runtime;

rest::ObjectPtr ProxyREST::New() const { return runtime::MakeObject(pkg::api::Node{}); }

rest::OptionsSpec ProxyREST::NewConnectOptions() const {
  // Connect expects this same options type back and refuses others.
  return {runtime::MakeObject(pkg::api::NodeProxyOptions{}), true, "path"};
}

std::pair<base::http::Handler, rest::Error> ProxyREST::Connect(const rest::Context& ctx, const std::string& id,
                                                               const rest::ObjectPtr& options,
                                                               std::shared_ptr<rest::Responder> responder) const {
  const auto* o = options ? options->As<pkg::api::NodeProxyOptions>() : nullptr;
  // Catches missing options as well as options of another type, before the node is looked up.
  if (o == nullptr) {
    return {nullptr, base::InvalidArgument("Invalid options object: " + (options ? options->TypeName() : "nil"))};
  }
  auto [loc, err] = node::ResourceLocation(*conn_, transport_, ctx, id);
  if (err) return {nullptr, err};
  // The slash makes the path absolute: "run/ns/web/app" becomes "/run/ns/web/app". An empty path
  // leaves the URL without one.
  if (!o->Path.empty()) loc.url.path = base::strings::CleanPath("/" + o->Path);
  // The node agent shares out what it does for the API server's relays
  // (its commands' turns among them) by the user each is for.
  return {proxy_(loc, {.wrap_transport = true, .relayed_for = pod::rest::RelayedFor(ctx)}, std::move(responder)), {}};
}

}  // namespace unicorv::pkg::registry::core::node::storage
