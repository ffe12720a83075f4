// Test-only: accepts every bearer token and believes what it says
// ("name" or "name/group1,group2"). It trusts its caller completely, so no
// server assembly links it; only tests do.
#pragma once

#include "server/authentication/authenticator/authenticator.h"

namespace unicorv::server::plugin::pkg::authenticator::token::anytoken {

class AnyTokenAuthenticator final : public server::authentication::authenticator::Token {
 public:
  server::authentication::authenticator::Response AuthenticateToken(
      const endpoints::request::Context& ctx, std::string_view token) const override;
};

}  // namespace unicorv::server::plugin::pkg::authenticator::token::anytoken
