// Reads "Authorization: Bearer <token>" (the scheme word in any letter case)
// and hands the token to a token authenticator. A token the authenticator
// does not know is an error ("invalid bearer token"), not a miss; on success
// the header is removed.
#pragma once

#include "server/authentication/authenticator/authenticator.h"

namespace unicorv::server::authentication::request::bearertoken {

extern const base::ErrorKind kErrInvalidToken;  // "invalid bearer token"

// The token of an "Authorization" value, or "" when it holds none: the value
// trimmed, split at every single space, the first part "bearer" in any case,
// the second part the token (later parts ignored).
std::string_view TokenOf(std::string_view authorization);

authenticator::RequestPtr New(authenticator::TokenPtr auth);

}  // namespace unicorv::server::authentication::request::bearertoken
