/*
 * Connects a request to an endpoint of a service: Connect checks the options, asks the service
 * storage for a location, puts the requested path into it and lets the proxy factory build the
 * handler.
 */
#include "pkg/registry/core/service/proxy.h"

#include "base/strings/url.h"

namespace unicorv::pkg::registry::core::service {

namespace runtime = ::unicorv::machinery::runtime;

rest::ObjectPtr ProxyREST::New() const { return runtime::MakeObject(api::Service{}); }

rest::OptionsSpec ProxyREST::NewConnectOptions() const {
  return {runtime::MakeObject(api::ServiceProxyOptions{}), true, "path"};
}

std::pair<base::http::Handler, rest::Error> ProxyREST::Connect(const rest::Context& ctx, const std::string& id,
                                                               const rest::ObjectPtr& options,
                                                               std::shared_ptr<rest::Responder> responder) const {
  // Null options and options of another type both end in a null `o` and are refused before
  // anything is looked up.
  const auto* o = options ? options->As<api::ServiceProxyOptions>() : nullptr;
  if (o == nullptr) {
    return {nullptr, base::InvalidArgument("Invalid options object: " + (options ? options->TypeName() : "nil"))};
  }
  auto [loc, err] = services_->ResourceLocation(ctx, id);
  if (err) return {nullptr, err};
  // An empty path leaves the location's path as resolved; otherwise the added slash roots the path
  // before it is cleaned.
  if (!o->Path.empty()) loc.url.path = base::strings::CleanPath("/" + o->Path);
  return {proxy_(loc, {.wrap_transport = true}, std::move(responder)), {}};
}

}  // namespace unicorv::pkg::registry::core::service
