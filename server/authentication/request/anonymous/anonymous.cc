/*
 * Builds an authenticator from a lambda that ignores both the context and the request, so it has
 * no path that refuses: each call yields a new user record with an empty UID.
 */
#include "server/authentication/request/anonymous/anonymous.h"

#include <string>
#include <vector>

namespace unicorv::server::authentication::request::anonymous {

authenticator::RequestPtr NewAuthenticator() {
  return authenticator::MakeRequestFunc(
      [](const endpoints::request::Context&, base::http::ServerRequest&) {
        return authenticator::Response::Authenticated(
            user::MakeInfo(std::string(user::kAnonymous), std::string(),
                           std::vector<std::string>{std::string(user::kAllUnauthenticated)}));
      });
}

}  // namespace unicorv::server::authentication::request::anonymous
