/*
 * Turns a password-protected PKCS#12 blob into a DER certificate and an RSA key, then uses the
 * pair to build a signed JWT that stands in for a client secret. Decoding checks that both parts
 * are present and that the key is RSA, because the assertion is signed with RS256. OpenSSL's raw
 * pointers are put under owners early, so the later error returns need no cleanup of their own.
 */
#include "pkg/cloudprovider/azureauth/client_cert.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "base/strings/quote.h"
#include "base/tls/jwt.h"
#include "machinery/util/uuid/uuid.h"

namespace unicorv::pkg::cloudprovider::azureauth {
namespace {

// Takes the oldest queued error as text, then empties the thread's queue so that leftovers do not
// show up in a later failure's message.
std::string OpenSSLError() {
  char buf[256] = {0};
  ERR_error_string_n(ERR_get_error(), buf, sizeof(buf));
  ERR_clear_error();
  return buf;
}

}  // namespace

base::Result<ClientCertificate> DecodePkcs12(const std::string& data, const std::string& password) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  std::unique_ptr<PKCS12, decltype(&PKCS12_free)> p12(d2i_PKCS12(nullptr, &p, static_cast<long>(data.size())),
                                                      PKCS12_free);
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* chain = nullptr;
  if (!p12 || PKCS12_parse(p12.get(), password.c_str(), &key, &cert, &chain) != 1) {
    return base::InvalidArgument(fmt::format("decoding the PKCS#12 client certificate: {}", OpenSSLError()));
  }
  // Additional certificates in the file are not used, so the stack is freed at once.
  sk_X509_pop_free(chain, X509_free);
  std::unique_ptr<X509, decltype(&X509_free)> owned_cert(cert, X509_free);
  // The deleter restores the type that shared_ptr<void> hides, so copies of ClientCertificate
  // share one key and the last one frees it.
  std::shared_ptr<void> owned_key(key, [](void* k) { EVP_PKEY_free(static_cast<EVP_PKEY*>(k)); });
  // A PKCS#12 file can parse correctly and still lack a key or a certificate.
  if (!key || !cert) return base::InvalidArgument("decoding the PKCS#12 client certificate: no certificate and key");
  if (EVP_PKEY_base_id(key) != EVP_PKEY_RSA) {
    return base::InvalidArgument("PKCS#12 certificate must contain a RSA private key");
  }
  // A null output pointer makes i2d_X509 allocate the buffer itself, which is why it goes back
  // through OPENSSL_free once copied.
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  if (n <= 0) return base::InvalidArgument("decoding the PKCS#12 client certificate: the certificate does not encode");
  ClientCertificate out{std::string(reinterpret_cast<char*>(der), static_cast<size_t>(n)), std::move(owned_key)};
  OPENSSL_free(der);
  return out;
}

base::Result<std::string> ClientAssertion(const ClientCertificate& cert, const std::string& client_id,
                                          const std::string& audience, base::clock::Time now) {
  unsigned char thumb[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(cert.certificate_der.data()), cert.certificate_der.size(), thumb);
  const std::string header = fmt::format(R"({{"alg":"RS256","typ":"JWT","x5t":"{}"}})",
                                         base::tls::Base64Url(std::string_view(reinterpret_cast<char*>(thumb), sizeof(thumb))));
  // JWT times count whole seconds: at 1000 the claims say nbf 1000 and exp 1600.
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const std::string claims =
      fmt::format(R"({{"aud":{},"iss":{},"sub":{},"jti":"{}","nbf":{},"exp":{}}})", base::strings::JSONString(audience), base::strings::JSONString(client_id),
                  base::strings::JSONString(client_id), machinery::util::uuid::NewUUID(), secs, secs + 600);
  return base::tls::SignJwtRS256(static_cast<EVP_PKEY*>(cert.private_key.get()), header, claims,
                                 "client assertion");
}

}  // namespace unicorv::pkg::cloudprovider::azureauth
