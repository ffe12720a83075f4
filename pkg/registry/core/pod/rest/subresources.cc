#include "pkg/registry/core/pod/rest/subresources.h"

#include "base/strings/url.h"
#include "machinery/api/errors/errors.h"

namespace unicorv::pkg::registry::core::pod::rest {

namespace apierrors = ::unicorv::machinery::api::errors;
namespace runtime = ::unicorv::machinery::runtime;

ProxyHandlerFactory UnavailableProxy() {
  return [](const registryrest::Location&, ProxyFlags, std::shared_ptr<registryrest::Responder> responder) {
    return [responder](base::http::ServerRequest&, base::http::ResponseWriter&) {
      responder->Error(apierrors::ToError(
          apierrors::NewServiceUnavailable("connecting to the pod's node agent is not available on this server")));
    };
  };
}

registryrest::ObjectPtr StreamREST::New() const { return runtime::MakeObject(api::Pod{}); }

registryrest::OptionsSpec StreamREST::NewConnectOptions() const {
  switch (kind_) {
    case StreamKind::kExec:
      return {runtime::MakeObject(api::PodExecOptions{}), false, ""};
    case StreamKind::kAttach:
      return {runtime::MakeObject(api::PodAttachOptions{}), false, ""};
    case StreamKind::kPortForward:
      break;
  }
  return {runtime::MakeObject(api::PodPortForwardOptions{}), false, ""};
}

std::pair<base::http::Handler, registryrest::Error> StreamREST::Connect(
    const registryrest::Context& ctx, const std::string& id, const registryrest::ObjectPtr& options,
    std::shared_ptr<registryrest::Responder> responder) const {
  std::pair<registryrest::Location, registryrest::Error> loc;
  const std::string shown = options ? options->TypeName() : "nil";
  switch (kind_) {
    case StreamKind::kExec: {
      const auto* o = options ? options->As<api::PodExecOptions>() : nullptr;
      if (o == nullptr) return {nullptr, base::InvalidArgument("invalid options object: " + shown)};
      loc = ExecLocation(*pods_, *conn_, ctx, id, *o);
      break;
    }
    case StreamKind::kAttach: {
      const auto* o = options ? options->As<api::PodAttachOptions>() : nullptr;
      if (o == nullptr) return {nullptr, base::InvalidArgument("Invalid options object: " + shown)};
      loc = AttachLocation(*pods_, *conn_, ctx, id, *o);
      break;
    }
    case StreamKind::kPortForward: {
      const auto* o = options ? options->As<api::PodPortForwardOptions>() : nullptr;
      if (o == nullptr) return {nullptr, base::InvalidArgument("invalid options object: " + shown)};
      loc = PortForwardLocation(*pods_, *conn_, ctx, id, *o);
      break;
    }
  }
  if (loc.second) return {nullptr, loc.second};
  return {proxy_(loc.first, {.wrap_transport = false, .upgrade_required = true, .intercept_redirects = true},
                 std::move(responder)),
          {}};
}

registryrest::ObjectPtr ProxyREST::New() const { return runtime::MakeObject(api::Pod{}); }

registryrest::OptionsSpec ProxyREST::NewConnectOptions() const {
  return {runtime::MakeObject(api::PodProxyOptions{}), true, "path"};
}

std::pair<base::http::Handler, registryrest::Error> ProxyREST::Connect(
    const registryrest::Context& ctx, const std::string& id, const registryrest::ObjectPtr& options,
    std::shared_ptr<registryrest::Responder> responder) const {
  const auto* o = options ? options->As<api::PodProxyOptions>() : nullptr;
  if (o == nullptr) {
    return {nullptr, base::InvalidArgument("Invalid options object: " + (options ? options->TypeName() : "nil"))};
  }
  auto [loc, err] = ResourceLocation(*pods_, transport_, ctx, id);
  if (err) return {nullptr, err};
  if (!o->Path.empty()) loc.url.path = base::strings::CleanPath("/" + o->Path);
  return {proxy_(loc, {.wrap_transport = true}, std::move(responder)), {}};
}

}  // namespace unicorv::pkg::registry::core::pod::rest
