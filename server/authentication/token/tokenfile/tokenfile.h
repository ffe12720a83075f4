// Static bearer tokens: a map from token to user, from a CSV file (token,
// user name, UID, optional comma-separated groups) or given directly (the
// server's own loopback token). Read once; a changed file is seen only
// after a restart.
#pragma once

#include <map>
#include <string>

#include "server/authentication/authenticator/authenticator.h"

namespace unicorv::server::authentication::token::tokenfile {

class TokenAuthenticator final : public authenticator::Token {
 public:
  explicit TokenAuthenticator(std::map<std::string, user::InfoPtr, std::less<>> tokens)
      : tokens_(std::move(tokens)) {}

  authenticator::Response AuthenticateToken(const endpoints::request::Context& ctx,
                                            std::string_view token) const override;

 private:
  const std::map<std::string, user::InfoPtr, std::less<>> tokens_;
};

base::Result<std::shared_ptr<const TokenAuthenticator>> NewCSV(const std::string& path);

}  // namespace unicorv::server::authentication::token::tokenfile
