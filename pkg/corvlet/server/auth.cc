/*
 * Decides whether a request to the agent's server may reach its handler. WithAuth wraps a handler
 * with Admit, which authenticates the caller, has the request described as an action on the node
 * object, and asks the authorizer about that description. A refusal is answered on the spot, so
 * the wrapped handler runs only for admitted requests. The review adapters at the end let webhook
 * authenticators and authorizers put their questions to the API server through a clientset.
 */
#include "pkg/corvlet/server/auth.h"

#include <fmt/format.h>

#include "base/log.h"

namespace unicorv::pkg::corvlet::server {
namespace {

namespace tokenwebhook = ::unicorv::server::plugin::pkg::authenticator::token::webhook;
namespace sarwebhook = ::unicorv::server::plugin::pkg::authorizer::webhook;
namespace endpoints = ::unicorv::server::endpoints;

// P is under Q (one trailing "/" of Q dropped) when it equals it or goes on
// with "/".
bool Under(std::string_view path, std::string_view prefix) {
  // With "/stats/" the prefix becomes "/stats": "/stats" and "/stats/summary" match, "/statsx"
  // does not, since the character after the prefix is "x". The index below stays in range because
  // an equal length is tested first.
  if (prefix.ends_with('/')) prefix.remove_suffix(1);
  if (!path.starts_with(prefix)) return false;
  return path.size() == prefix.size() || path[prefix.size()] == '/';
}

// Other methods, such as HEAD and OPTIONS, give an empty verb, which goes to the authorizer as it
// is.
std::string VerbOf(boost::beast::string_view method) {
  std::string_view m(method.data(), method.size());
  if (m == "POST") return "create";
  if (m == "GET") return "get";
  if (m == "PUT") return "update";
  if (m == "PATCH") return "patch";
  if (m == "DELETE") return "delete";
  return "";
}

// Paths that start a process or open a connection in a pod: the right to
// do that is "create" however the request is sent, so that a read-only user
// cannot run one through a GET upgrade.
bool StartsSession(std::string_view path) {
  // Matched by whole path segments through Under: "/exec" and "/exec/ns/pod/c" count, "/executive"
  // does not.
  for (std::string_view p : {"/exec/", "/attach/", "/portForward/", "/run/"}) {
    if (Under(path, p)) return true;
  }
  return false;
}

// A review endpoint of the API server as a webhook contract.
template <typename Interface, typename Review>
class Reviews final : public Interface {
 public:
  using CreateFunc = std::function<std::pair<Review, ::unicorv::machinery::util::errors::Error>(const Review&)>;
  explicit Reviews(CreateFunc create) : create_(std::move(create)) {}
  ::unicorv::server::util::webhook::Error Create(const endpoints::request::Context&, const Review& review,
                                                 Review* out) const override {
    auto [answer, err] = create_(review);
    // On an error *out is left untouched, so the caller must look at the error before reading the
    // answer.
    if (err) return err;
    *out = std::move(answer);
    return {};
  }

 private:
  CreateFunc create_;
};

// The body is the text alone, as the agent's other error answers are.
void Answer(base::http::ResponseWriter& w, int status, std::string_view body) {
  base::http::Response r = base::http::PlainError(status, body);
  r.body().pop_back();  // the plain error's own line feed
  // Has to follow the change to the body: Beast sets Content-Length from the body as it stands at
  // this call.
  r.prepare_payload();
  (void)w.Send(std::move(r));
}

}  // namespace

// Maps the request to a verb and a subresource of this node. GET /metrics/cadvisor becomes "get"
// on nodes/metrics, while GET /exec/ns/pod/c becomes "create" on nodes/proxy.
std::shared_ptr<const authz::Attributes> NodeAuthorizerAttributesGetter::GetRequestAttributes(
    const ::unicorv::server::authentication::user::InfoPtr& user, const base::http::ServerRequest& req) const {
  auto a = std::make_shared<authz::AttributesRecord>();
  a->User = user;
  a->Verb = StartsSession(req.path) ? "create" : VerbOf(req.msg.method_string());
  a->APIVersion = "v1";
  a->Resource = "nodes";
  a->Name = node_name_;
  a->ResourceRequest = true;
  a->Path = req.path;
  // The default for every path not matched below, so a new endpoint falls under "proxy" until it
  // gets its own branch.
  a->Subresource = "proxy";
  if (Under(req.path, "/stats/")) {
    a->Subresource = "stats";
  } else if (Under(req.path, "/metrics")) {
    a->Subresource = "metrics";
  } else if (Under(req.path, "/logs/")) {
    a->Subresource = "log";
  } else if (Under(req.path, "/spec/")) {
    a->Subresource = "spec";
  }
  UNICORV_V(5)("Node request attributes: verb={} resource=nodes subresource={} name={} path={}", a->Verb,
               a->Subresource, a->Name, a->Path);
  return a;
}

bool Admit(const CorvletAuth& auth, base::http::ServerRequest& req, base::http::ResponseWriter& w,
           ::unicorv::server::authentication::user::InfoPtr* user) {
  endpoints::request::Context ctx;
  authn::Response who = auth.authenticator->AuthenticateRequest(ctx, req);
  // The cause goes to the log only; the caller gets the same 401 as one without recognised
  // credentials.
  if (!who.error.ok()) {
    base::LogError("Unable to authenticate the request due to an error: {}", who.error.message());
    Answer(w, 401, "Unauthorized");
    return false;
  }
  if (!who.Succeeded()) {
    Answer(w, 401, "Unauthorized");
    return false;
  }
  auto attrs = auth.attributes->GetRequestAttributes(who.user, req);
  authz::Decision d = auth.authorizer->Authorize(ctx, *attrs);
  std::string desc = fmt::format("(user={}, verb={}, resource={}, subresource={})", who.user->GetName(),
                                 attrs->GetVerb(), attrs->GetResource(), attrs->GetSubresource());
  // Tested before `allowed`, so a decision that carries an error is refused whatever else it says.
  if (!d.error.ok()) {
    std::string msg = "Authorization error " + desc;
    base::LogError("{}: {}", msg, d.error.message());
    Answer(w, 500, msg);
    return false;
  }
  if (!d.allowed) {
    std::string msg = "Forbidden " + desc;
    UNICORV_V(2)("{}", msg);
    Answer(w, 403, msg);
    return false;
  }
  // Written only here, so a refused request leaves the caller's variable as it was.
  if (user) *user = who.user;
  return true;
}

// The returned handler shares ownership of auth. When Admit returns false it has already sent the
// answer, so `next` must not write another.
base::http::Handler WithAuth(std::shared_ptr<const CorvletAuth> auth, base::http::Handler next) {
  return [auth, next = std::move(next)](base::http::ServerRequest& req, base::http::ResponseWriter& w) {
    if (Admit(*auth, req, w)) next(req, w);
  };
}

// The adapter keeps the clientset alive through its captured share, as does the one for access
// reviews below.
std::shared_ptr<const tokenwebhook::TokenReviewInterface> TokenReviewsOf(std::shared_ptr<client::corvane::Clientset> cs) {
  using R = tokenwebhook::authnapi::TokenReview;
  return std::make_shared<const Reviews<tokenwebhook::TokenReviewInterface, R>>(
      [cs](const R& r) { return cs->AuthenticationV1beta1()->TokenReviews().Create(r); });
}

std::shared_ptr<const sarwebhook::SubjectAccessReviewInterface> SubjectAccessReviewsOf(
    std::shared_ptr<client::corvane::Clientset> cs) {
  using R = sarwebhook::authzapi::SubjectAccessReview;
  return std::make_shared<const Reviews<sarwebhook::SubjectAccessReviewInterface, R>>(
      [cs](const R& r) { return cs->AuthorizationV1beta1()->SubjectAccessReviews().Create(r); });
}

}  // namespace unicorv::pkg::corvlet::server
