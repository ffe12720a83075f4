// HTTP Basic passwords checked against an OpenStack Keystone identity
// service: a password authentication request for the user name; a token
// issued means the password is right. The user has the name only (no UID,
// no groups).
//
// Thread safety: AuthenticatePassword runs on many request threads; the
// HTTP client pools its own connections.
#pragma once

#include <memory>
#include <string>

#include "base/http/http.h"
#include "server/authentication/authenticator/authenticator.h"

namespace unicorv::server::plugin::pkg::authenticator::password::keystone {

namespace authn = server::authentication::authenticator;

class KeystoneAuthenticator final : public authn::Password {
 public:
  KeystoneAuthenticator(std::string auth_url, base::http::ClientOptions opts);

  authn::Response AuthenticatePassword(const endpoints::request::Context& ctx, std::string_view username,
                                       std::string_view password) const override;

 private:
  // The identity service's token endpoint and request body for `auth_url_`:
  // ".../v2.0" speaks version 2, anything else version 3.
  base::Status Authenticate(const endpoints::request::Context& ctx, std::string_view username,
                            std::string_view password) const;

  const std::string auth_url_;
  mutable base::http::Client http_;
};

// "Auth URL should be secure and start with https" unless it does; the CA
// file, when given, is the only authority the service's certificate may
// chain to (else the host's roots).
base::Result<std::shared_ptr<const KeystoneAuthenticator>> NewKeystoneAuthenticator(const std::string& auth_url,
                                                                                   const std::string& ca_file);

}  // namespace unicorv::server::plugin::pkg::authenticator::password::keystone
