// A TLS server's or client's own certificate pair, parsed, and the pairs a
// certificate provider hands out, parsed once per new text. Inside the HTTP
// layer only.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>
#include <vector>

#include "base/http/tls_files.h"
#include "base/mutex.h"
#include "base/status.h"
#include "base/thread_annotations.h"
#include "base/tls/pem.h"

namespace unicorv::base::http::internal {

struct KeyPair {
  base::tls::Cert leaf;
  std::vector<base::tls::Cert> chain;  // after the leaf
  base::tls::Key key;
};

// From the PEM texts, or the files where a text is empty. The key must
// belong to the first certificate.
base::Result<KeyPair> LoadPair(const std::string& cert_file, const std::string& key_file, const std::string& cert_pem,
                               const std::string& key_pem);

// Presents `kp` on the context (`ssl` null) or on one connection.
base::Status Use(SSL_CTX* ctx, SSL* ssl, const KeyPair& kp);

// Asks a provider for the pair to present; the parsed pair is kept while
// the provider keeps handing out the same text, so a handshake parses only
// a pair it has not seen. Safe for concurrent handshakes.
class ProvidedPair {
 public:
  explicit ProvidedPair(CertProvider provider) : provider_(std::move(provider)) {}
  // Null when the provider gave an empty pair; an error when it failed or
  // its pair does not load.
  base::Result<std::shared_ptr<const KeyPair>> Get();

 private:
  const CertProvider provider_;
  base::Mutex mu_;
  CertKeyPem text_ GUARDED_BY(mu_);
  std::shared_ptr<const KeyPair> parsed_ GUARDED_BY(mu_);
};

// Clients: the provider's pair goes to every server that asks for a client
// certificate; an empty pair sends none, a failing provider fails that
// handshake.
void SetClientCertProvider(SSL_CTX* ctx, CertProvider provider);

}  // namespace unicorv::base::http::internal
