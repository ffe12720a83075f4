// Certificates and private keys in memory and in PEM text.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace unicorv::base::tls {

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* x) const { X509_free(x); }
};
struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;
// A set of trusted certificates, as a verification context reads them.
using CertPool = std::unique_ptr<X509_STORE, StoreFree>;

// A new ECDSA key on `curve` ("P-256", "P-521") or RSA key of `bits` (one
// begun ahead, keys_ahead.h, when one waits).
Result<Key> NewECKey(const std::string& curve);
Result<Key> NewRSAKey(int bits);

// How a private key is written. kTraditional: the algorithm's own form,
// "RSA PRIVATE KEY" (PKCS #1) or "EC PRIVATE KEY" (SEC 1); kPKCS8: "PRIVATE
// KEY". Readers here accept either.
enum class KeyForm { kTraditional, kPKCS8 };
Result<std::string> KeyPEM(EVP_PKEY* key, KeyForm form = KeyForm::kTraditional);
// The first private key in `pem`, in any of the forms, unencrypted (an
// encrypted one is refused, never asked a passphrase for). NotFound when the
// text holds no PEM block at all.
Result<Key> ParseKeyPEM(std::string_view pem);

Result<std::string> CertPEM(X509* cert);
// The first PEM block of `pem` parsed as a certificate, whatever its label;
// NotFound when there is none.
Result<Cert> ParseCertPEM(std::string_view pem);
// Every header-less "CERTIFICATE" block of `pem`; other blocks are passed over.
Result<std::vector<Cert>> ParseCertsPEM(std::string_view pem);

// The last error of the crypto library, cleared, after `what: `.
std::string CryptoError(std::string_view what);

// One block of a PEM text: its type ("CERTIFICATE"), its header lines, its
// decoded bytes.
struct PEMBlock {
  std::string name;
  std::string headers;
  std::string der;
};

// Calls `fn` for each block of the text in order until it returns true or
// none is left; text between blocks is passed over.
void EachPEMBlock(std::string_view pem, const std::function<bool(const PEMBlock&)>& fn);

// The block in the standard armour: base64 in lines of 64, "\n" line
// ends, its headers kept.
Result<std::string> EncodePEMBlock(const PEMBlock& block);

// The certificate of DER bytes.
Result<Cert> ParseCertDER(std::string_view der);
// A certificate's DER bytes; "" when it cannot be written.
std::string CertDER(X509* cert);

// The RSA private key of DER bytes in the PKCS #1 form (the content of an
// "RSA PRIVATE KEY" block) and no other.
Result<Key> ParseRSAKeyDER(std::string_view der);

// A pool holding each of `certs` (the pool takes its own references); a
// certificate given twice is held once.
Result<CertPool> NewCertPool(const std::vector<Cert>& certs);

}  // namespace unicorv::base::tls
