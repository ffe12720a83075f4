// The certificate files and PEM texts of one side of a TLS connection, as
// the HTTP layer's servers and clients take them; apart from base/http/http.h
// so configurations that carry them do not parse the message library.
#pragma once

#include <functional>
#include <string>

#include "base/status.h"

namespace unicorv::base::http {

// A certificate chain (leaf first) and its private key, PEM.
struct CertKeyPem {
  std::string cert_pem, key_pem;
};

// Asked at every TLS handshake for the pair to present, so a new pair takes
// effect from the next handshake on while open connections keep theirs. It
// runs on the connection's thread, may be called from many at once, and
// must not block for long.
using CertProvider = std::function<base::Result<CertKeyPem>()>;

struct TlsFiles {
  std::string cert_file, key_file;  // PEM; the cert file may hold a chain
  std::string trusted_ca_file;      // PEM; empty: the system's roots (clients)
  bool client_cert_auth = false;    // servers: require a client certificate signed by trusted_ca_file
  // Servers: ask for a client certificate without requiring one; a client
  // without one, or with one of another CA, still connects, and ConnInfo
  // says what it sent and whether that verified against trusted_ca_file.
  // client_cert_auth wins when both are set.
  bool request_client_cert = false;
  bool insecure_skip_verify = false;  // clients: accept any server certificate
  std::string server_name;            // clients: name to send and verify; empty: the URL's host
  // PEM text in place of the matching file (held in memory, never written
  // out). Clients: CA text without certificates trusts no server at all.
  // Servers: CA text takes the place of trusted_ca_file for client
  // certificates, every authority in it named in the handshake.
  std::string cert_pem, key_pem, trusted_ca_pem;
  // Takes the place of cert_file/key_file and cert_pem/key_pem when set.
  // Servers: the default certificate (server-name certificates still win for
  // their names); an error fails that handshake alone. Clients: asked when a
  // server requests a certificate; an empty pair sends none.
  CertProvider cert_provider;
};

}  // namespace unicorv::base::http
