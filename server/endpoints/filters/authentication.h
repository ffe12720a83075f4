// The authentication filter: runs the server's authenticator on every
// request, stores the user in the request context, and answers 401 when
// nobody vouches for the caller. The credentials ("Authorization") are
// removed once they did their work, so no later stage sees them.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/http/conn_share.h"
#include "base/http/http.h"
#include "server/authentication/authenticator/authenticator.h"
#include "server/endpoints/request/mapper.h"

namespace unicorv::server::endpoints::filters {

// Whether the filter tells what it found (the per-user counter, the
// authenticator's errors) or is only asked ahead of the request's own pass,
// as the secure server does before it reads a body still coming.
enum class Telling { kTell, kAskOnly };

// `failed` answers rejected requests (Unauthorized or UnauthorizedBasicAuth).
// Without an authenticator every request is refused with `failed` (and an
// error is logged once, here): a server must not serve unauthenticated by
// accident; the server configuration refuses to start without one.
// A bearer token that authenticated a request as someone (not as the
// anonymous user) is told to `vouched`, when given.
base::http::Handler WithAuthentication(base::http::Handler next,
                                       std::shared_ptr<request::RequestContextMapper> mapper,
                                       authentication::authenticator::RequestPtr auth,
                                       base::http::Handler failed, Telling telling = Telling::kTell,
                                       std::shared_ptr<base::http::KnownTokens> vouched = nullptr);

// 401 text/plain "Unauthorized\n".
void Unauthorized(base::http::ServerRequest& req, base::http::ResponseWriter& w);
// The same with `WWW-Authenticate: Basic realm="corvane-master"`.
void UnauthorizedBasicAuth(base::http::ServerRequest& req, base::http::ResponseWriter& w);

// The label of authenticated_user_requests: a few well-known names as they
// are, "email_id" for any other name with "@", "other" for the rest.
std::string CompressUsername(std::string_view name);

// Registers the filters' metrics; done by the first filter built as well.
void RegisterMetrics();

}  // namespace unicorv::server::endpoints::filters
