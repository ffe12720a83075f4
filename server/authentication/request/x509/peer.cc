#include <openssl/x509.h>

#include "base/http/http.h"
#include "server/authentication/request/x509/x509.h"

namespace unicorv::server::authentication::request::x509 {

std::vector<base::tls::Cert> PeerCertificates(const base::http::ServerRequest& req) {
  std::vector<base::tls::Cert> out;
  if (!req.conn.tls) return out;
  for (const std::string& der : req.conn.peer_cert_chain) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
    X509* c = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    // A chain we cannot read is no chain: verification would fail anyway.
    if (c == nullptr) return {};
    out.emplace_back(c);
  }
  return out;
}

}  // namespace unicorv::server::authentication::request::x509
