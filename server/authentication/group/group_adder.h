// Adds "system:authenticated" to every user an authenticator vouches for,
// except the anonymous user and users that already carry one of the two
// authentication groups. The user's own record is never changed: a new one
// is made.
#pragma once

#include "server/authentication/authenticator/authenticator.h"

namespace unicorv::server::authentication::group {

class AuthenticatedGroupAdder final : public authenticator::Request {
 public:
  explicit AuthenticatedGroupAdder(authenticator::RequestPtr auth) : auth_(std::move(auth)) {}

  authenticator::Response AuthenticateRequest(const endpoints::request::Context& ctx,
                                              base::http::ServerRequest& req) const override;

 private:
  const authenticator::RequestPtr auth_;
};

inline authenticator::RequestPtr NewAuthenticatedGroupAdder(authenticator::RequestPtr auth) {
  return std::make_shared<const AuthenticatedGroupAdder>(std::move(auth));
}

}  // namespace unicorv::server::authentication::group
