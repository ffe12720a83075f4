/*
 * Turns a request that names an object into a request to that object's backend, and answers by
 * itself when a step before the forwarding fails. ServeHTTP runs as a chain of early returns:
 * context, request info, storage, Redirector, location, then the redirect for a bare object. Past
 * those it builds the target with JoinLocationPath and the merged queries and passes it to an
 * UpgradeAwareHandler. Failures during forwarding come back through NegotiatedResponder, which
 * borrows the request and context from ServeHTTP's frame. Its Keep makes an owning copy for an
 * answer given after that frame has ended.
 */
#include "server/endpoints/handlers/proxy.h"

#include <cxxabi.h>

#include <chrono>
#include <cstdlib>
#include <typeinfo>
#include <utility>

#include "base/clock/clock.h"
#include "base/http/redirect.h"
#include "base/log.h"
#include "base/strings/url.h"
#include "machinery/api/errors/errors.h"
#include "machinery/apis/meta/v1/time.h"
#include "server/endpoints/handlers/responsewriters/errors.h"
#include "server/endpoints/handlers/responsewriters/writers.h"
#include "server/endpoints/request/requestinfo.h"
#include "server/util/proxy/transport.h"
#include "server/util/proxy/upgradeaware.h"

namespace unicorv::server::endpoints::handlers {
namespace {

namespace apierrors = machinery::api::errors;
using registry::rest::Error;

class NegotiatedResponder final : public util::proxy::ErrorResponder {
 public:
  NegotiatedResponder(const request::Context& ctx,
                      std::shared_ptr<const machinery::runtime::serializer::NegotiatedSerializer> s,
                      machinery::runtime::GroupVersion gv, const base::http::ServerRequest& req)
      : ctx_(ctx), s_(std::move(s)), gv_(std::move(gv)), req_(req) {}
  void Error(base::http::ResponseWriter& w, const base::Status& err) override {
    responsewriters::ErrorNegotiated(&ctx_, registry::rest::Error(err), *s_, gv_, w, req_);
  }
  // Copies what the borrowed references point at, since the result may be used after ServeHTTP has
  // returned. The serializer is shared instead of copied.
  std::shared_ptr<util::proxy::ErrorResponder> Keep() override {
    class Kept final : public util::proxy::ErrorResponder {
     public:
      Kept(request::Context ctx, std::shared_ptr<const machinery::runtime::serializer::NegotiatedSerializer> s,
           machinery::runtime::GroupVersion gv, const base::http::ServerRequest& req)
          : ctx_(std::move(ctx)), s_(std::move(s)), gv_(std::move(gv)) {
        // What the error's negotiation reads of the request; the request is gone by then.
        req_.msg.base() = req.msg.base();
        // Together with the header fields above, these are the members that survive; the message
        // body is not carried over. An error encoder that reads another field of the request would
        // find it default-made here.
        req_.conn = req.conn;
        req_.path = req.path;
        req_.raw_query = req.raw_query;
        req_.gone = req.gone;
      }
      // Unlike the outer Error, this one maps kDeadlineExceeded to a timeout error first; other
      // codes pass through unchanged.
      void Error(base::http::ResponseWriter& w, const base::Status& err) override {
        // The backend kept its answer past the deadline: a gateway's time-out.
        registry::rest::Error e = err.code() == base::Code::kDeadlineExceeded
                                      ? apierrors::ToError(apierrors::NewTimeoutError(err.message(), 0))
                                      : registry::rest::Error(err);
        responsewriters::ErrorNegotiated(&ctx_, e, *s_, gv_, w, req_);
      }

     private:
      const request::Context ctx_;
      const std::shared_ptr<const machinery::runtime::serializer::NegotiatedSerializer> s_;
      const machinery::runtime::GroupVersion gv_;
      base::http::ServerRequest req_;
    };
    return std::make_shared<Kept>(ctx_, s_, gv_, req_);
  }

 private:
  // Borrowed, like req_ below: both must outlive this object. ServeHTTP declares ctx before the
  // responder, so it is destroyed after it.
  const request::Context& ctx_;
  const std::shared_ptr<const machinery::runtime::serializer::NegotiatedSerializer> s_;
  machinery::runtime::GroupVersion gv_;
  const base::http::ServerRequest& req_;
};

// The dynamic type of a round tripper, readable, for the log.
std::string TypeName(const machinery::util::net::RoundTripper& rt) {
  const char* mangled = typeid(rt).name();
  int status = 0;
  // The returned buffer comes from malloc and belongs to the caller. It is copied into a string
  // before being freed, and on failure it is null, which free accepts.
  char* plain = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string out = status == 0 && plain ? plain : mangled;
  std::free(plain);
  return out;
}

}  // namespace

// An empty remainder returns the path untouched, so "/base/" keeps its slash. Otherwise "/base/"
// and "/a" lose one slash, "/base" and "a" gain one, and an empty path with "a" gives "/a".
std::string JoinLocationPath(std::string path, std::string_view remainder) {
  if (remainder.empty()) return path;
  bool slash_end = !path.empty() && path.back() == '/';
  bool slash_begin = remainder.front() == '/';
  if (slash_end && slash_begin) {
    path.pop_back();
  } else if (!slash_end && !slash_begin) {
    path += '/';
  }
  return path + std::string(remainder);
}

void ProxyHandler::ServeHTTP(base::http::ServerRequest& r, base::http::ResponseWriter& w) const {
  // A null Mapper counts as a missing context and ends in the same 500.
  std::optional<request::Context> got = Mapper ? Mapper->Get(r) : std::nullopt;
  if (!got) {
    responsewriters::InternalError(w, r, Error(base::Internal("Error getting request context")));
    return;
  }
  std::shared_ptr<const request::RequestInfo> info = got->Info();
  if (!info) {
    responsewriters::InternalError(w, r, Error(base::Internal("Error getting RequestInfo from context")));
    return;
  }
  // Parts holds the resource, then the object's name, then the path below it. A request for a
  // whole collection has one part and gets a 404.
  if (!info->IsResourceRequest || info->Parts.size() < 2) {
    responsewriters::NotFound(w, r);
    return;
  }
  request::Context ctx = request::WithNamespace(*got, info->Namespace);
  const std::string& name = info->Parts[1];
  std::string remainder;
  for (size_t i = 2; i < info->Parts.size(); ++i) remainder += (i > 2 ? "/" : "") + info->Parts[i];
  // Parts does not show a trailing slash, so it is taken from the raw path: ".../pods/p/a/b/"
  // gives "a/b" above and "a/b/" here. With nothing after the name the remainder stays empty.
  if (info->Parts.size() > 2 && !r.path.empty() && r.path.back() == '/') remainder += '/';

  auto it = Storage.find(info->Resource);
  if (it == Storage.end()) {
    UNICORV_V(4)("'{}' has no storage object", info->Resource);
    responsewriters::NotFound(w, r);
    return;
  }
  machinery::runtime::GroupVersion gv{info->APIGroup, info->APIVersion};
  // The storage opts in to proxying by also implementing Redirector; one that does not is answered
  // with a 405, as opposed to the 404 for an unknown resource.
  const auto* redirector = dynamic_cast<const registry::rest::Redirector*>(it->second.get());
  if (!redirector) {
    UNICORV_V(4)("'{}' is not a redirector", info->Resource);
    responsewriters::ErrorNegotiated(
        &ctx, apierrors::ToError(apierrors::NewMethodNotSupported({info->APIGroup, info->Resource}, "proxy")),
        *Serializer, gv, w, r);
    return;
  }
  auto [location, err] = redirector->ResourceLocation(ctx, name);
  if (err) {
    UNICORV_V(4)("Error getting ResourceLocation: {}", err.Text());
    responsewriters::ErrorNegotiated(&ctx, err, *Serializer, gv, w, r);
    return;
  }
  // No error and no host means the object has no location, which is a 404.
  if (location.url.host.empty()) {
    UNICORV_V(4)("ResourceLocation for {} returned nil", name);
    responsewriters::NotFound(w, r);
    return;
  }

  const std::string url = r.path + (r.raw_query.empty() ? "" : "?" + r.raw_query);
  if (location.transport) {
    UNICORV_V(5)("[{}] using transport {}...", url, TypeName(*location.transport));
  }

  util::proxy::Location target;
  target.scheme = location.url.scheme.empty() ? "http" : location.url.scheme;
  target.host = location.url.host;
  target.path = JoinLocationPath(location.url.path, remainder);
  // The location's own parameters first, then the request's under the same names.
  base::strings::QueryValues query;
  (void)base::strings::ParseQuery(location.url.raw_query, query);
  (void)base::strings::ParseQuery(r.raw_query, query);
  // A location query "a=0&b=2" and a request query "c=3&a=1" are sent as "a=0&a=1&b=2&c=3":
  // repeated names keep both values.
  target.raw_query = base::strings::EncodeQuery(query);

  // The object itself: its links resolve under a path ending in "/".
  if (info->Parts.size() == 2 && !r.path.ends_with('/') && !util::proxy::IsUpgradeRequest(r)) {
    (void)w.Send(base::http::RedirectTo(301, r.path + "/" + (r.raw_query.empty() ? "" : "?" + r.raw_query)));
    return;
  }
  // Both the location's path and the remainder can be empty, for instance for ".../pods/p/" at a
  // location without a path, and an HTTP request target needs at least "/".
  if (target.path.empty()) target.path = "/";

  // Becomes the path put in front of links in the backend's pages. With Prefix "/api/v1/proxy/",
  // namespace "ns", resource "pods" and name "p" it is "/api/v1/proxy/namespaces/ns/pods/p";
  // without a namespace that segment is left out.
  std::string prepend = Prefix;
  if (!info->Namespace.empty()) prepend += "namespaces/" + info->Namespace + "/";
  prepend = base::strings::CleanPath(prepend + info->Resource + "/" + name);

  UNICORV_V(4)("Beginning proxy {}...", url);
  const auto begun = base::clock::RealClock::Get().SteadyNow();
  // A location's own round tripper is never one that rewrites links, so the
  // rewriting layer is always made here.
  UNICORV_V(5)("making a transport for proxy {}...", url);
  // Declared before the handler that refers to it, so it is destroyed after the handler.
  NegotiatedResponder responder(ctx, Serializer, gv, r);
  util::proxy::UpgradeAwareHandler handler(target, util::proxy::ClientFor(location.transport.get()), responder);
  // Client and bearer token are derived from the same round tripper, which is null when the
  // location brought none.
  handler.bearer_token = util::proxy::BearerTokenFor(location.transport.get());
  handler.path_prepend = prepend;
  // The target's query already contains the request's own parameters, merged above.
  handler.use_location_query = true;
  handler.Serve(r, w);
  const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(base::clock::RealClock::Get().SteadyNow() - begun);
  UNICORV_V(4)("Proxy {} finished {}.", url, machinery::apis::meta::v1::Duration{took.count()}.String());
}

}  // namespace unicorv::server::endpoints::handlers
