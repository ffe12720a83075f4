// Bearer tokens of WebSocket clients, which cannot set an Authorization
// header: the token rides in the Sec-WebSocket-Protocol list of an upgrade
// request as one protocol named kBearerProtocolPrefix followed by the token
// in base64url (no padding). On success that protocol is removed from the
// list (the header goes when nothing is left), so the token travels no
// further. A token the authenticator does not know is "invalid bearer
// token".
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server/authentication/authenticator/authenticator.h"

namespace unicorv::server::authentication::request::websocket {

inline constexpr std::string_view kBearerProtocolPrefix = "base64url.bearer.authorization.corvane.internal.";

// The token named in a Sec-WebSocket-Protocol list (comma-separated); nullopt
// when none is; an error when the entry does not decode, is empty, or
// appears twice.
base::Result<std::optional<std::string>> TokenFromProtocols(std::string_view protocols);

authenticator::RequestPtr NewProtocolAuthenticator(authenticator::TokenPtr auth);

}  // namespace unicorv::server::authentication::request::websocket
