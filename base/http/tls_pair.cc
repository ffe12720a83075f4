/*
 * Loads a certificate chain with its key, checks that they match, and installs them on a context
 * or on a single connection. For a provider, the context keeps a ProvidedPair in its ex data; at
 * each certificate request OpenSSL's callback finds it there, asks Get for the current pair and
 * installs that on the connection alone. Get parses only when the provider's text has changed.
 */
#include "base/http/tls_pair.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include "base/file.h"
#include "base/log.h"

namespace unicorv::base::http::internal {

base::Result<KeyPair> LoadPair(const std::string& cert_file, const std::string& key_file, const std::string& cert_pem,
                               const std::string& key_pem) {
  // Certificate and key choose their source separately, so a certificate given as text can go with
  // a key file. Errors name the file or "certificate data", not the PEM text.
  std::string cert_text = cert_pem, key_text = key_pem;
  std::string what = cert_pem.empty() ? cert_file : "certificate data";
  if (cert_text.empty()) {
    auto t = base::ReadFile(cert_file);
    if (!t.ok()) return InvalidArgument("tls: load certificate " + cert_file + ": " + t.status().message());
    cert_text = std::move(t).value();
  }
  if (key_text.empty()) {
    auto t = base::ReadFile(key_file);
    if (!t.ok()) return InvalidArgument("tls: load key " + key_file + ": " + t.status().message());
    key_text = std::move(t).value();
  }
  auto certs = base::tls::ParseCertsPEM(cert_text);
  if (!certs.ok() || certs->empty()) return InvalidArgument("tls: load certificate " + what + ": no certificate");
  auto key = base::tls::ParseKeyPEM(key_text);
  if (!key.ok()) return InvalidArgument("tls: load key for " + what + ": " + key.status().message());
  KeyPair kp;
  kp.leaf = std::move((*certs)[0]);
  for (size_t i = 1; i < certs->size(); ++i) kp.chain.push_back(std::move((*certs)[i]));
  kp.key = std::move(key).value();
  if (X509_check_private_key(kp.leaf.get(), kp.key.get()) != 1) {
    // The failed check leaves entries in the thread's OpenSSL error queue, where a later SSL call
    // on this thread could take them for its own.
    ERR_clear_error();
    return InvalidArgument("tls: key does not match certificate " + what);
  }
  return kp;
}

base::Status Use(SSL_CTX* ctx, SSL* ssl, const KeyPair& kp) {
  // The stack only borrows the pointers from kp, so freeing it leaves the certificates alone. The
  // final argument 1 lets the new pair replace one already set.
  STACK_OF(X509)* chain = sk_X509_new_null();
  for (const auto& c : kp.chain) sk_X509_push(chain, c.get());
  int ok = ctx ? SSL_CTX_use_cert_and_key(ctx, kp.leaf.get(), kp.key.get(), chain, 1)
               : SSL_use_cert_and_key(ssl, kp.leaf.get(), kp.key.get(), chain, 1);
  sk_X509_free(chain);  // the library took references of its own
  if (ok != 1) return InvalidArgument(base::tls::CryptoError("tls: use certificate"));
  return OkStatus();
}

base::Result<std::shared_ptr<const KeyPair>> ProvidedPair::Get() {
  base::Result<CertKeyPem> text = provider_();
  if (!text.ok()) return text.status().WithContext("tls: certificate provider");
  if (text->cert_pem.empty() && text->key_pem.empty()) return std::shared_ptr<const KeyPair>();
  {
    base::MutexLock l(mu_);
    if (parsed_ && text_.cert_pem == text->cert_pem && text_.key_pem == text->key_pem) return parsed_;
  }
  if (text->cert_pem.empty() || text->key_pem.empty()) {
    return InvalidArgument("tls: certificate provider: a certificate needs its key");
  }
  // Parsed outside the lock: a handshake that gets a new pair does not hold
  // up those that present the known one.
  UNICORV_ASSIGN_OR_RETURN(KeyPair kp, LoadPair("", "", text->cert_pem, text->key_pem));
  auto parsed = std::make_shared<const KeyPair>(std::move(kp));
  // Two handshakes may parse the same new text at once; each returns its own pair and the last one
  // is kept. Text and pair change under one lock, so the comparison above never matches text
  // against another pair.
  base::MutexLock l(mu_);
  text_ = std::move(text).value();
  parsed_ = parsed;
  return parsed;
}

namespace {

int ProvidedPairIndex() {
  // The index is allocated once per process. Its free callback deletes the ProvidedPair when the
  // context itself is freed.
  static int index = SSL_CTX_get_ex_new_index(
      0, nullptr, nullptr, nullptr, [](void*, void* p, CRYPTO_EX_DATA*, int, long, void*) {
        delete static_cast<ProvidedPair*>(p);
      });
  return index;
}

// Called when the server asks for a client certificate.
int ClientCert(SSL* ssl, void*) {
  auto* provided = static_cast<ProvidedPair*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), ProvidedPairIndex()));
  if (!provided) return 1;
  auto pair = provided->Get();
  if (!pair.ok()) {
    UNICORV_V(2)("http: client certificate: {}", pair.status().message());
    return 0;
  }
  if (!*pair) return 1;  // none to send
  return Use(nullptr, ssl, **pair).ok() ? 1 : 0;
}

}  // namespace

void SetClientCertProvider(SSL_CTX* ctx, CertProvider provider) {
  SSL_CTX_set_ex_data(ctx, ProvidedPairIndex(), new ProvidedPair(std::move(provider)));
  SSL_CTX_set_cert_cb(ctx, ClientCert, nullptr);
}

}  // namespace unicorv::base::http::internal
