// An HTTP/2 server over TLS on a loopback port and an HTTPS client that
// trusts it, for tests of handlers over HTTP/2.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "base/file.h"
#include "base/http/http.h"
#include "base/http/test_util.h"
#include "client/rest/http2_transport.h"

namespace unicorv::base::http::testing {

struct H2TestServer {
  // Serves `h`; `error` of the server says whether it started.
  void Start(Handler h) {
    ServerOptions o;
    o.tls = pki.ServerFiles(false);
    o.http2 = true;
    server = std::make_unique<TestServer>(std::move(h), o);
    TlsFiles f;
    f.trusted_ca_pem = *base::ReadFile(pki.ca.cert_file);
    c = client::rest::NewTLSTransport({.tls = f});
  }
  std::string Url(const std::string& path) { return server->Url(path, true); }

  TestPki pki;
  std::unique_ptr<TestServer> server;
  std::shared_ptr<client::rest::HTTPClient> c;
};

}  // namespace unicorv::base::http::testing
