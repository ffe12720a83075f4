/*
 * Turns the text of a token straight into a user, with no lookup and no failing path: the part
 * before the last slash is the name, the part after it a comma-separated list of groups.
 */
#include "server/plugin/pkg/authenticator/token/anytoken/anytoken.h"

#include "base/strings/text.h"

namespace unicorv::server::plugin::pkg::authenticator::token::anytoken {

namespace authn = server::authentication::authenticator;

authn::Response AnyTokenAuthenticator::AuthenticateToken(const endpoints::request::Context&,
                                                         std::string_view token) const {
  // Searching from the end lets a name hold slashes itself: "a/b/g1" gives name "a/b" and group
  // "g1".
  size_t slash = token.rfind('/');
  if (slash == std::string_view::npos) {
    return authn::Response::Authenticated(
        server::authentication::user::MakeInfo(std::string(token), std::string(), std::vector<std::string>{}));
  }
  std::vector<std::string> groups;
  std::string_view rest = token.substr(slash + 1);
  // "alice/" skips the split and so gets no groups at all.
  if (!rest.empty()) {
    for (std::string_view g : base::strings::Split(rest, ',')) groups.emplace_back(g);
  }
  return authn::Response::Authenticated(server::authentication::user::MakeInfo(
      std::string(token.substr(0, slash)), std::string(), std::move(groups)));
}

}  // namespace unicorv::server::plugin::pkg::authenticator::token::anytoken
