// The client side of a SPDY/3.1 upgrade: sends the upgrade request, directly
// or through an HTTP CONNECT proxy, optionally following redirects, and
// turns the 101 answer into a stream connection or the refusal into an
// error.
//
// One round tripper serves one upgrade, from one thread.
#pragma once

#include <memory>
#include <string>

#include "base/http/http.h"
#include "machinery/util/httpstream/httpstream.h"
#include "machinery/util/httpstream/spdy/connection.h"
#include "machinery/util/net/redirect.h"

namespace unicorv::machinery::util::httpstream::spdy {

class SpdyRoundTripper final : public UpgradeRoundTripper, public net::TlsClientConfigHolder, public net::Dialer {
 public:
  SpdyRoundTripper(std::shared_ptr<net::TlsClientConfig> tls, bool follow_redirects, Limits limits = {});

  base::Result<net::Response> RoundTrip(net::Request& req) override;
  // The bytes read past the 101 answer's head go to the connection first.
  errors::Error NewConnection(const net::Response& resp, std::unique_ptr<Connection>* out) override;
  // Dials for the request and writes it on the connection.
  base::Result<std::unique_ptr<net::Connection>> Dial(const net::Request& req) override;
  std::shared_ptr<net::TlsClientConfig> TLSClientConfig() const override { return tls_; }

  // Unset: the environment's proxy choice.
  net::ProxyFunc proxier;

 private:
  base::Result<std::unique_ptr<base::http::HijackedConn>> DialFor(const net::Request& req);
  base::Result<std::unique_ptr<base::http::HijackedConn>> DialWithoutProxy(const net::Url& url);

  std::shared_ptr<net::TlsClientConfig> tls_;
  bool follow_redirects_;
  Limits limits_;
  std::unique_ptr<base::http::HijackedConn> conn_;
  std::string after_head_;  // read past the answer head
};

// "Basic " and the Base64 of the proxy URL's user information with its
// escapes undone; "" without.
std::string ProxyAuth(const net::Url* proxy);

// A connection whose first reads give `prefix`, then the connection's bytes.
std::unique_ptr<base::http::HijackedConn> WithPrefix(std::unique_ptr<base::http::HijackedConn> conn,
                                                     std::string prefix);

}  // namespace unicorv::machinery::util::httpstream::spdy
