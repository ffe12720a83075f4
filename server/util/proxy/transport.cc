/*
 * Recovers the client and token from a round-tripper slot by dynamic cast, so a null pointer or
 * another type gets a fallback, not an error.
 */
#include "server/util/proxy/transport.h"

namespace unicorv::server::util::proxy {

base::Result<machinery::util::net::Response> ClientTransport::RoundTrip(machinery::util::net::Request& req) {
  return base::Unimplemented("the client transport is used through its client, not for " + req.url.host);
}

std::shared_ptr<base::http::Client> ClientFor(const machinery::util::net::RoundTripper* rt) {
  // A ClientTransport built with a null client also falls through to the shared one.
  if (const auto* ct = dynamic_cast<const ClientTransport*>(rt); ct != nullptr && ct->client()) return ct->client();
  // Built once, on first use, and never deleted, so it stays valid during static destruction.
  static const auto* shared = new std::shared_ptr<base::http::Client>(std::make_shared<base::http::Client>());
  return *shared;
}

std::string BearerTokenFor(const machinery::util::net::RoundTripper* rt) {
  const auto* ct = dynamic_cast<const ClientTransport*>(rt);
  return ct ? ct->bearer_token() : std::string();
}

}  // namespace unicorv::server::util::proxy
