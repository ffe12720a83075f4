// Client certificate chains shared by the server connections that show the
// same bytes. A TLS session keeps its peer's certificates, decoded with their
// keys and extensions (some 5 KB for a leaf and its CA), for as long as it
// lives; many connections of one client (a watch on each) would each keep a
// copy. A chain a client sends is swapped, before it is verified, for the
// copy a live connection already decoded from the same bytes.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <vector>

#include "base/http/shared_strings.h"
#include "base/tls/pem.h"

namespace unicorv::base::http::internal {

struct PeerChain {
  std::vector<base::tls::Cert> sent;     // as the client sent them, leaf first
  std::vector<base::tls::Cert> decoded;  // the leaf, then the others that differ from it
  SharedStrings der;                     // `decoded`'s DER
};

// Installs the swap on a server context that asks for client certificates
// (the context's verification is otherwise unchanged).
void SharePeerChains(SSL_CTX* ctx);

// The chain the handshake of `ssl` took; null without one. The session's own
// peer certificates are its objects.
std::shared_ptr<const PeerChain> SharedPeerChain(const SSL* ssl);

}  // namespace unicorv::base::http::internal
