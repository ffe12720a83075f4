/*
 * Makes private keys, self-signed server certificates and signed certificate requests, all
 * returned as PEM text. Keys and certificates are built by base::tls, while requests are assembled
 * here with OpenSSL directly. For a request, SigType picks an algorithm from the key and Digest
 * turns it into the hash to sign with. OpenSSL objects are held by unique_ptr, so the early error
 * returns free them, and the functions share no state.
 */
#include "client/util/cert/cert.h"

#include <arpa/inet.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <memory>

#include "base/clock/clock.h"
#include "base/tls/cert.h"
#include "client/util/cert/pem.h"

namespace unicorv::client::util::cert {
namespace {

using base::tls::CryptoError;

struct ReqFree {
  void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
// Frees the extensions along with the stack, so an extension pushed onto it must not be freed
// separately.
struct ExtsFree {
  void operator()(STACK_OF(X509_EXTENSION) * s) const { sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free); }
};

// Appends the value as a separate entry at the end of the name (-1 for the position, 0 for a new
// set), so two organizations give two O entries in call order.
base::Status AddName(X509_NAME* name, const char* field, const std::string& value) {
  if (X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.data()),
                                 static_cast<int>(value.size()), -1, 0) != 1) {
    return base::InvalidArgument(CryptoError(std::string("certificate request subject ") + field));
  }
  return base::OkStatus();
}

// Without an algorithm the key's default: an elliptic key hashes with the
// digest of its curve's strength, any other with SHA-256.
const EVP_MD* Digest(std::optional<SignatureAlgorithm> a, EVP_PKEY* key) {
  if (!a) {
    if (EVP_PKEY_base_id(key) != EVP_PKEY_EC) return EVP_sha256();
    // Gives SHA-256 for P-256, SHA-384 for P-384 and SHA-512 for P-521, whose size is 521 bits.
    // The larger bound has to be tested first.
    const int bits = EVP_PKEY_get_bits(key);
    if (bits > 384) return EVP_sha512();
    if (bits > 256) return EVP_sha384();
    return EVP_sha256();
  }
  switch (*a) {
    case SignatureAlgorithm::kSHA384WithRSA: return EVP_sha384();
    case SignatureAlgorithm::kSHA512WithRSA: return EVP_sha512();
    case SignatureAlgorithm::kSHA256WithRSA: break;
  }
  return EVP_sha256();
}

}  // namespace

base::Result<std::string> MakeEllipticPrivateKeyPEM() {
  UNICORV_ASSIGN_OR_RETURN(base::tls::Key key, base::tls::NewECKey("P-256"));
  return base::tls::KeyPEM(key.get(), base::tls::KeyForm::kTraditional);
}

// The new key is both the one certified and the one that signs. The certificate is for servers
// only, not a CA, and runs for 8760 hours, which is 365 days.
base::Result<CertKeyPEM> GenerateSelfSignedCertKey(const std::string& host, const std::vector<std::string>& alternate_ips,
                                                   const std::vector<std::string>& alternate_dns) {
  UNICORV_ASSIGN_OR_RETURN(base::tls::Key key, base::tls::NewRSAKey(2048));
  base::tls::CertRequest r;
  r.serial = 0;  // random
  auto now = std::chrono::duration_cast<std::chrono::seconds>(base::clock::RealClock::Get().Now().time_since_epoch());
  // Adds the Unix time in seconds, so host "a.test" at 1500000000 becomes "a.test@1500000000".
  // Clients match the host against the alternative names filled in below.
  r.common_name = host + "@" + std::to_string(now.count());
  r.validity = std::chrono::hours(8760);
  r.key_usage = "digitalSignature,keyEncipherment";
  r.ext_key_usage = "serverAuth";
  r.is_ca = false;
  unsigned char buf[16];
  // Only tells an address from a name; the parsed bytes are not used. The buffer's 16 bytes fit an
  // IPv6 address, the larger of the two. Anything that does not parse, such as an address with a
  // port, is listed as a DNS name.
  if (inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1) {
    r.ips.push_back(host);
  } else {
    r.dns_names.push_back(host);
  }
  // Alternates follow the host and are not compared with it, so one equal to the host is listed
  // twice.
  r.ips.insert(r.ips.end(), alternate_ips.begin(), alternate_ips.end());
  r.dns_names.insert(r.dns_names.end(), alternate_dns.begin(), alternate_dns.end());
  UNICORV_ASSIGN_OR_RETURN(base::tls::Cert cert, base::tls::MakeCert(r, key.get()));
  CertKeyPEM out;
  UNICORV_ASSIGN_OR_RETURN(out.cert, base::tls::CertPEM(cert.get()));
  UNICORV_ASSIGN_OR_RETURN(out.key, base::tls::KeyPEM(key.get(), base::tls::KeyForm::kTraditional));
  return out;
}

// RSA of 2048 bits gives SHA-256, 3072 gives SHA-384 and 4096 gives SHA-512; sizes in between take
// the lower step. For any other kind of key the result is empty and Digest chooses.
std::optional<SignatureAlgorithm> SigType(EVP_PKEY* key) {
  if (EVP_PKEY_base_id(key) != EVP_PKEY_RSA) return std::nullopt;
  int bits = EVP_PKEY_get_bits(key);
  if (bits >= 4096) return SignatureAlgorithm::kSHA512WithRSA;
  if (bits >= 3072) return SignatureAlgorithm::kSHA384WithRSA;
  return SignatureAlgorithm::kSHA256WithRSA;
}

base::Result<std::string> MakeCSRFromTemplate(EVP_PKEY* key, const CertificateRequest& tmpl) {
  CertificateRequest t = tmpl;
  // Replaces whatever algorithm the template named, in the copy only.
  t.Signature = SigType(key);
  std::unique_ptr<X509_REQ, ReqFree> req(X509_REQ_new());
  // The version field is 0 for version 1 of the request format.
  if (!req || X509_REQ_set_version(req.get(), 0) != 1) return base::Internal(CryptoError("certificate request"));
  // Points into the request, which keeps ownership, so entries added here need no setting back and
  // the name must not be freed.
  X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  for (const auto& o : t.Subject.Organization) UNICORV_RETURN_IF_ERROR(AddName(subject, "O", o));
  if (!t.Subject.CommonName.empty()) UNICORV_RETURN_IF_ERROR(AddName(subject, "CN", t.Subject.CommonName));
  // With no names at all the request carries no extensions, rather than an empty list.
  if (!t.DNSNames.empty() || !t.IPAddresses.empty()) {
    std::unique_ptr<STACK_OF(X509_EXTENSION), ExtsFree> exts(sk_X509_EXTENSION_new_null());
    X509_EXTENSION* ext = base::tls::NewAltNamesExt(t.DNSNames, false, t.IPAddresses, true);
    if (!ext) return base::InvalidArgument(CryptoError("certificate request names"));
    // From here the stack owns the extension. The request takes its own encoded copy, so both can
    // go at the end of this block.
    sk_X509_EXTENSION_push(exts.get(), ext);
    if (X509_REQ_add_extensions(req.get(), exts.get()) != 1) {
      return base::Internal(CryptoError("certificate request names"));
    }
  }
  // Signing comes last because the signature covers the subject, the extensions and the public
  // key. X509_REQ_sign returns the signature's length, so failure is tested as 0 or less.
  if (X509_REQ_set_pubkey(req.get(), key) != 1 || X509_REQ_sign(req.get(), key, Digest(t.Signature, key)) <= 0) {
    return base::InvalidArgument(CryptoError("sign certificate request"));
  }
  std::unique_ptr<BIO, BioFree> b(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509_REQ(b.get(), req.get()) != 1) return base::Internal(CryptoError("encode certificate request"));
  char* data = nullptr;
  long n = BIO_get_mem_data(b.get(), &data);
  // The data lies inside the BIO and has no terminating zero, so it is copied by length before the
  // BIO is freed.
  return std::string(data, static_cast<size_t>(n));
}

base::Result<std::string> MakeCSR(EVP_PKEY* key, const Name& subject, const std::vector<std::string>& dns_names,
                                  const std::vector<std::string>& ips) {
  return MakeCSRFromTemplate(key, CertificateRequest{.Subject = subject, .DNSNames = dns_names, .IPAddresses = ips});
}

}  // namespace unicorv::client::util::cert
