// Reads HTTP Basic credentials ("Authorization: Basic <base64 user:pass>",
// the scheme word exactly so) and hands them to a password authenticator.
// Wrong credentials are an error ("invalid username/password combination").
// The header stays: the authentication filter removes it after a success.
#pragma once

#include <optional>
#include <string>

#include "server/authentication/authenticator/authenticator.h"

namespace unicorv::server::authentication::request::basicauth {

extern const base::ErrorKind kErrInvalidAuth;  // "invalid username/password combination"

struct Credentials {
  std::string username, password;
};
// The credentials of an "Authorization" value; nullopt when it is another
// scheme, not base64 or has no colon.
std::optional<Credentials> ParseBasic(std::string_view authorization);

authenticator::RequestPtr New(authenticator::PasswordPtr auth);

}  // namespace unicorv::server::authentication::request::basicauth
