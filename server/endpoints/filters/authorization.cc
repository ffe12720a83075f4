#include "server/endpoints/filters/authorization.h"

#include "base/log.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "server/endpoints/filters/park.h"
#include "server/endpoints/handlers/responsewriters/errors.h"
#include "server/endpoints/request/admitted.h"
#include "server/endpoints/request/mapper.h"
#include "server/endpoints/request/requestinfo.h"

namespace unicorv::server::endpoints::filters {

namespace rw = handlers::responsewriters;
using authorization::authorizer::AttributesRecord;

namespace {

// Subresources that run a process or open a connection in a pod. Clients
// reach them by POST or by a GET upgrade; either way the right asked for is
// "create", so that read-only access never runs a command.
bool OpensPodSession(const request::RequestInfo& info) {
  if (!info.IsResourceRequest || !info.APIGroup.empty() || info.Resource != "pods") return false;
  return info.Subresource == "exec" || info.Subresource == "attach" || info.Subresource == "portforward";
}

}  // namespace

base::Result<AttributesRecord> GetAuthorizerAttributes(const request::Context& ctx) {
  AttributesRecord a;
  a.User = ctx.User();
  const std::shared_ptr<const request::RequestInfo>& info = ctx.Info();
  if (info == nullptr) return base::Internal("no RequestInfo found in the context");
  a.ResourceRequest = info->IsResourceRequest;
  a.Path = info->Path;
  a.Verb = OpensPodSession(*info) ? "create" : info->Verb;
  a.APIGroup = info->APIGroup;
  a.APIVersion = info->APIVersion;
  a.Resource = info->Resource;
  a.Subresource = info->Subresource;
  a.Namespace = info->Namespace;
  a.Name = info->Name;
  a.FieldSelector = info->FieldSelector;
  return a;
}

namespace {

namespace authzr = authorization::authorizer;

struct Authorizing : std::enable_shared_from_this<Authorizing> {
  base::http::Handler next;
  std::shared_ptr<request::RequestContextMapper> mapper;
  authzr::AuthorizerPtr authz;

  // `later`: the request's Later once an authorizer's wait was made for it
  // (the pass asked again), else null.
  void Serve(base::http::ServerRequest& req, base::http::ResponseWriter& w, std::shared_ptr<authzr::Later> later) const {
    std::optional<request::Context> ctx = mapper->Get(req);
    if (!ctx) {
      rw::InternalError(w, req, base::Internal("no context found for request"));
      return;
    }
    // The body's admission had the authorizer allow this user the same request.
    if (const request::AdmittedRequest* admitted = request::AdmittedOf(req);
        admitted && admitted->authorized && admitted->authorizer == authz.get() &&
        admitted->authorized == ctx->User() && admitted->info == ctx->Info()) {
      next(req, w);
      return;
    }
    base::Result<AttributesRecord> attrs = GetAuthorizerAttributes(*ctx);
    if (!attrs.ok()) {
      rw::InternalError(w, req, attrs.status());
      return;
    }
    // An authorizer that would wait on a remote waits holding no thread:
    // the pass it asked for is dropped and the chain asked again once its
    // wait is over.
    auto again = [this]() -> internal::ServeAgain {
      return [self = shared_from_this()](base::http::ServerRequest& copy, base::http::ResponseWriter& out,
                                         std::shared_ptr<authzr::Later> asked) {
        self->Serve(copy, out, std::move(asked));
      };
    };
    std::optional<authzr::Decision> asked =
        internal::AuthorizeOrPark(req, w, *ctx, *authz, *attrs, later, mapper, again);
    if (!asked) return;
    const authzr::Decision& d = *asked;
    if (d.allowed) {
      next(req, w);
      return;
    }
    if (!d.error.ok()) {
      rw::InternalError(w, req, d.error);
      return;
    }
    UNICORV_V(4)("Forbidden: {}, Reason: {}", base::strings::Quote(rw::RequestURI(req)),
                 base::strings::Quote(d.reason));
    rw::Forbidden(*attrs, w, req, d.reason);
  }
};

}  // namespace

base::http::Handler WithAuthorization(base::http::Handler next,
                                      std::shared_ptr<request::RequestContextMapper> mapper,
                                      authorization::authorizer::AuthorizerPtr authz) {
  if (authz == nullptr) {
    base::LogError("Authorization is disabled: no authorizer is configured, every request is refused");
    // The refusal names who asked for what, as any other refusal does.
    return [mapper = std::move(mapper)](base::http::ServerRequest& req, base::http::ResponseWriter& w) {
      std::optional<request::Context> ctx = mapper ? mapper->Get(req) : std::nullopt;
      base::Result<AttributesRecord> attrs =
          ctx ? GetAuthorizerAttributes(*ctx) : base::Result<AttributesRecord>(base::Internal("no context"));
      if (!attrs.ok()) {
        attrs = AttributesRecord();
        if (ctx) attrs->User = ctx->User();
        attrs->Path = req.path;
        auto method = req.msg.method_string();
        attrs->Verb = base::strings::ToLower(std::string_view(method.data(), method.size()));
      }
      rw::Forbidden(*attrs, w, req, "no authorizer is configured");
    };
  }
  auto a = std::make_shared<Authorizing>();
  a->next = std::move(next);
  a->mapper = std::move(mapper);
  a->authz = std::move(authz);
  return [a = std::shared_ptr<const Authorizing>(std::move(a))](base::http::ServerRequest& req,
                                                                base::http::ResponseWriter& w) {
    a->Serve(req, w, nullptr);
  };
}

}  // namespace unicorv::server::endpoints::filters
