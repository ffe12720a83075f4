// Who may call the agent's server: the request authenticator, the node's
// request attributes (verb from the method, subresource from the path, on
// the node object) and the authorizer, and the filter that applies them to
// every request before it reaches a handler.
#pragma once

#include <memory>
#include <string>

#include "base/http/http.h"
#include "client/corvane/clientset.h"
#include "server/authentication/authenticator/authenticator.h"
#include "server/authorization/authorizer/authorizer.h"
#include "server/plugin/pkg/authenticator/token/webhook/webhook.h"
#include "server/plugin/pkg/authorizer/webhook/webhook.h"

namespace unicorv::pkg::corvlet::server {

namespace authn = ::unicorv::server::authentication::authenticator;
namespace authz = ::unicorv::server::authorization::authorizer;

class NodeAuthorizerAttributesGetter final : public authz::RequestAttributesGetter {
 public:
  explicit NodeAuthorizerAttributesGetter(std::string node_name) : node_name_(std::move(node_name)) {}
  std::shared_ptr<const authz::Attributes> GetRequestAttributes(const ::unicorv::server::authentication::user::InfoPtr& user,
                                                                const base::http::ServerRequest& req) const override;

 private:
  std::string node_name_;
};

struct CorvletAuth {
  authn::RequestPtr authenticator;
  std::shared_ptr<const authz::RequestAttributesGetter> attributes;
  authz::AuthorizerPtr authorizer;
};

// Whether the request may go on; when not, it was answered. Authenticates (401 "Unauthorized"), builds the attributes, authorizes
// (500 on an error, 403 "Forbidden (user=..., verb=..., resource=...,
// subresource=...)").
// `who`, when given, gets the authenticated user of an admitted request.
bool Admit(const CorvletAuth& auth, base::http::ServerRequest& req, base::http::ResponseWriter& w,
           ::unicorv::server::authentication::user::InfoPtr* who = nullptr);
// Admit, then `next`.
base::http::Handler WithAuth(std::shared_ptr<const CorvletAuth> auth, base::http::Handler next);

// The API server's review endpoints as the webhook contracts.
std::shared_ptr<const ::unicorv::server::plugin::pkg::authenticator::token::webhook::TokenReviewInterface>
TokenReviewsOf(std::shared_ptr<client::corvane::Clientset> cs);
std::shared_ptr<const ::unicorv::server::plugin::pkg::authorizer::webhook::SubjectAccessReviewInterface>
SubjectAccessReviewsOf(std::shared_ptr<client::corvane::Clientset> cs);

}  // namespace unicorv::pkg::corvlet::server
