/*
 * Turns pod subresource requests into a log streamer or an HTTP handler aimed at a computed
 * target. The methods that open a connection cast the options object to the type they expect, then
 * ask the location functions for a target, and build nothing until both succeed. GetStream fills a
 * LocationStreamer, while the two Connect methods hand the location and a set of flags to the
 * injected factory. A handler from UpgradeAwareProxy sets up a fresh UpgradeAwareHandler for each
 * request it serves, and all handlers of one factory share a stream budget.
 */
#include "pkg/registry/core/pod/rest/subresources.h"

#include "base/strings/url.h"
#include "machinery/api/errors/errors.h"
#include "pkg/api/validation/pod.h"
#include "pkg/capabilities/capabilities.h"
#include "server/authentication/user/privileged.h"
#include "server/registry/generic/rest/streamer.h"
#include "server/util/proxy/relayed_for.h"
#include "server/util/proxy/transport.h"
#include "server/util/proxy/upgradeaware.h"

namespace unicorv::pkg::registry::core::pod::rest {

namespace apierrors = ::unicorv::machinery::api::errors;
namespace runtime = ::unicorv::machinery::runtime;
namespace genericrest = ::unicorv::server::registry::generic::rest;
namespace proxy = ::unicorv::server::util::proxy;

namespace {

// Writes the proxy's failures as API errors.
class ResponderAdapter final : public proxy::ErrorResponder {
 public:
  explicit ResponderAdapter(std::shared_ptr<registryrest::Responder> r) : r_(std::move(r)) {}
  // The writer goes unused: the responder is given only the error and answers by its own means.
  void Error(base::http::ResponseWriter&, const base::Status& err) override { r_->Error(ApiError(err)); }
  // The adapter is a local of the proxy handler's lambda and is gone once that returns. The object
  // made here owns the responder's kept callback and refers to nothing in the adapter, so it can
  // report a failure later. A responder that keeps nothing gives null, which is passed on.
  std::shared_ptr<proxy::ErrorResponder> Keep() override {
    auto kept = r_->Keep();
    if (!kept) return nullptr;
    class Kept final : public proxy::ErrorResponder {
     public:
      explicit Kept(registryrest::Responder::KeptError e) : e_(std::move(e)) {}
      // Unlike the adapter's own Error, this one passes the writer on, because the kept callback
      // takes it as an argument.
      void Error(base::http::ResponseWriter& w, const base::Status& err) override { e_(w, ApiError(err)); }

     private:
      const registryrest::Responder::KeptError e_;
    };
    return std::make_shared<Kept>(std::move(kept));
  }

 private:
  // Picks the API error by status code. An invalid argument is the client's fault and becomes a
  // bad request; any code without a case of its own ends as service unavailable.
  static registryrest::Error ApiError(const base::Status& err) {
    if (err.code() == base::Code::kInvalidArgument) return apierrors::ToError(apierrors::NewBadRequest(err.message()));
    // The node agent kept its answer past the deadline: a gateway's time-out.
    if (err.code() == base::Code::kDeadlineExceeded) return apierrors::ToError(apierrors::NewTimeoutError(err.message(), 0));
    return apierrors::ToError(apierrors::NewServiceUnavailable(err.message()));
  }

  std::shared_ptr<registryrest::Responder> r_;
};

}  // namespace

// The missing user is tested first because the privilege check dereferences it. Both cases give
// the same empty string, which GetStream takes as the sign to send no header at all.
std::string RelayedFor(const registryrest::Context& ctx) {
  const auto& u = ctx.User();
  if (!u || ::unicorv::server::authentication::user::IsAdminOrComponent(*u)) return "";
  return u->GetName();
}

ProxyHandlerFactory UpgradeAwareProxy() {
  // Made once per call and captured by the returned factory, so the limits add up over every
  // handler of that factory. A second call would start a second budget, and one user could then
  // hold 512 streams in each.
  auto budget = std::make_shared<proxy::SpdyStreamBudget>(256, 512);
  return [budget](const registryrest::Location& loc, ProxyFlags flags,
                  std::shared_ptr<registryrest::Responder> responder) -> base::http::Handler {
    // Read when a handler is made, not when the factory is, so each new handler takes the limit in
    // force at that moment.
    const int64_t max_bytes_per_sec = capabilities::Get().PerConnectionBandwidthLimitBytesPerSec;
    proxy::Location target;
    target.scheme = loc.url.scheme;
    target.host = loc.url.host;
    target.path = loc.url.path;
    target.raw_query = loc.url.raw_query;
    // Client and token are taken from the transport now, since the handler does not capture the
    // location they come from.
    auto client = proxy::ClientFor(loc.transport.get());
    std::string token = proxy::BearerTokenFor(loc.transport.get());
    // Everything is captured by value: the handler runs after this call has returned, when the
    // reference to the location may no longer hold.
    return [target, client, token, flags, responder, max_bytes_per_sec, budget](base::http::ServerRequest& r,
                                                                                base::http::ResponseWriter& w) {
      // Declared before the proxy handler that uses it, so it is destroyed after that handler.
      ResponderAdapter adapter(responder);
      proxy::UpgradeAwareHandler h(target, client, adapter);
      h.bearer_token = token;
      h.wrap_transport = flags.wrap_transport;
      h.upgrade_required = flags.upgrade_required;
      h.intercept_redirects = flags.intercept_redirects;
      h.max_bytes_per_sec = max_bytes_per_sec;
      h.stream_budget = budget;
      h.user = flags.user;
      h.relayed_for = flags.relayed_for;
      h.Serve(r, w);
    };
  };
}

registryrest::ObjectPtr LogREST::New() const { return runtime::MakeObject(api::Pod{}); }

std::vector<std::string> LogREST::ProducesMIMETypes(const std::string&) const { return {"text/plain"}; }
registryrest::ObjectPtr LogREST::ProducesObject(const std::string&) const { return runtime::MakeObject(std::string()); }

registryrest::OptionsSpec LogREST::NewGetOptions() const {
  return {runtime::MakeObject(api::PodLogOptions{}), false, ""};
}

registryrest::ObjectResult LogREST::Get(const registryrest::Context&, const std::string&,
                                        const registryrest::ObjectPtr&) const {
  return {nullptr, apierrors::ToError(apierrors::NewBadRequest("the log of a pod is read as a stream"))};
}

// Options are cast and validated before the target is looked up, so a bad request ends early. A
// null or foreign options object gives a plain invalid argument, while bad values give an Invalid
// error that lists every problem found.
std::pair<std::shared_ptr<registryrest::ResourceStreamer>, registryrest::Error> LogREST::GetStream(
    const registryrest::Context& ctx, const std::string& name, const registryrest::ObjectPtr& options) const {
  const auto* o = options ? options->As<api::PodLogOptions>() : nullptr;
  if (o == nullptr) {
    return {nullptr, base::InvalidArgument("invalid options object: " + (options ? options->TypeName() : "nil"))};
  }
  if (auto errs = api::validation::ValidatePodLogOptions(*o); !errs.empty()) {
    return {nullptr, apierrors::ToError(apierrors::NewInvalid({"", "PodLogOptions"}, name, errs))};
  }
  auto [loc, err] = LogLocation(*pods_, *conn_, ctx, name, *o);
  if (err) return {nullptr, err};
  auto s = std::make_shared<genericrest::LocationStreamer>();
  s->content_type = "text/plain";
  // A followed log can stay open with little output, which would otherwise sit in a buffer instead
  // of reaching the reader.
  s->flush = o->Follow;
  s->checker = std::make_shared<genericrest::GenericHttpResponseChecker>(
      apierrors::QualifiedResource{"", "pods/log"}, name);
  // With no location the streamer goes out with its target unset and without an error, which is
  // what yields the empty answer.
  if (loc) {
    s->location = loc->url.String();
    s->client = proxy::ClientFor(loc->transport.get());
    s->bearer_token = proxy::BearerTokenFor(loc->transport.get());
    if (std::string user = RelayedFor(ctx); !user.empty()) s->headers.emplace_back(proxy::kRelayedForHeader, user);
  }
  return {s, {}};
}

registryrest::ObjectPtr StreamREST::New() const { return runtime::MakeObject(api::Pod{}); }

registryrest::OptionsSpec StreamREST::NewConnectOptions() const {
  switch (kind_) {
    case StreamKind::kExec:
      return {runtime::MakeObject(api::PodExecOptions{}), false, ""};
    case StreamKind::kAttach:
      return {runtime::MakeObject(api::PodAttachOptions{}), false, ""};
    case StreamKind::kPortForward:
      // Port-forward uses the return after the switch, so the function has a result on every path.
      break;
  }
  return {runtime::MakeObject(api::PodPortForwardOptions{}), false, ""};
}

// The options type has to agree with kind_, the same pairing NewConnectOptions hands out. Exec
// options sent to an attach instance, for example, are refused before any location is asked for.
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
  // The two names differ on purpose. The stream budget counts every named user, but the node agent
  // is told only about ordinary ones: for an administrator called "admin", user is "admin" and
  // relayed_for is empty.
  return {proxy_(loc.first,
                 {.wrap_transport = false,
                  .upgrade_required = true,
                  .intercept_redirects = true,
                  .user = ctx.User() ? ctx.User()->GetName() : "",
                  .relayed_for = RelayedFor(ctx)},
                 std::move(responder)),
          {}};
}

registryrest::ObjectPtr ProxyREST::New() const { return runtime::MakeObject(api::Pod{}); }

registryrest::OptionsSpec ProxyREST::NewConnectOptions() const {
  // The other option specs pass false and an empty name. Here the rest of the URL after the
  // subresource is wanted as the options' path, which Connect uses as the target path.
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
  // The slash goes in front before cleaning so that the result is rooted: "a/b" becomes "/a/b". An
  // empty path leaves the location's own path as it is.
  if (!o->Path.empty()) loc.url.path = base::strings::CleanPath("/" + o->Path);
  // An upgrade is not required here, so ordinary HTTP requests pass too. The user fields stay
  // empty because the target is the pod itself and not a node agent.
  return {proxy_(loc, {.wrap_transport = true}, std::move(responder)), {}};
}

}  // namespace unicorv::pkg::registry::core::pod::rest
