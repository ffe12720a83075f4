// The HTTP client a proxy or streamer reaches its backend with, carried in
// the round-tripper slot of a resource location (the node agent's client
// with its certificate and trust, for example).
#pragma once

#include <memory>

#include "base/http/http.h"
#include "machinery/util/net/http.h"

namespace unicorv::server::util::proxy {

class ClientTransport final : public machinery::util::net::RoundTripper {
 public:
  // `bearer_token`: the proxy's own credential for the backend; empty: none.
  explicit ClientTransport(std::shared_ptr<base::http::Client> client, std::string bearer_token = "")
      : client_(std::move(client)), bearer_token_(std::move(bearer_token)) {}
  // Requests go through client(); this seam carries no body, so it refuses.
  base::Result<machinery::util::net::Response> RoundTrip(machinery::util::net::Request& req) override;
  const std::shared_ptr<base::http::Client>& client() const { return client_; }
  const std::string& bearer_token() const { return bearer_token_; }

 private:
  std::shared_ptr<base::http::Client> client_;
  std::string bearer_token_;
};

// The bearer token `rt` carries when it is a ClientTransport; else empty.
std::string BearerTokenFor(const machinery::util::net::RoundTripper* rt);

// The client behind `rt` when it is a ClientTransport, else one shared
// client of default settings.
std::shared_ptr<base::http::Client> ClientFor(const machinery::util::net::RoundTripper* rt);

}  // namespace unicorv::server::util::proxy
