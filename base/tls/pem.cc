#include "base/tls/pem.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <optional>

#include "base/tls/keys_ahead.h"

namespace unicorv::base::tls {
namespace {

// The crypto library's own exit handler frees its global state while pool
// threads may still be ending, and their per-thread state is freed after
// it: a crash at exit. The first initialisation (before main, in every
// binary that speaks TLS, which all reach this file) leaves the freeing to
// the process's end.
[[maybe_unused]] const int kNoCleanupAtExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

Bio ReadBio(std::string_view pem) { return Bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()))); }

std::string BioText(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  return std::string(p, static_cast<size_t>(n));
}

}  // namespace

void EachPEMBlock(std::string_view pem, const std::function<bool(const PEMBlock&)>& fn) {
  Bio bio = ReadBio(pem);
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    PEMBlock block{name ? name : "", header ? header : "",
                   std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))};
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (fn(block)) break;
  }
  ERR_clear_error();  // the end of the text reads as an error
}

Result<std::string> EncodePEMBlock(const PEMBlock& block) {
  Bio b(BIO_new(BIO_s_mem()));
  if (!b || PEM_write_bio(b.get(), block.name.c_str(), block.headers.c_str(),
                          reinterpret_cast<const unsigned char*>(block.der.data()), static_cast<long>(block.der.size())) <= 0) {
    return Internal(CryptoError("encode PEM block"));
  }
  char* p = nullptr;
  long n = BIO_get_mem_data(b.get(), &p);
  return std::string(p, static_cast<size_t>(n));
}

std::string CertDER(X509* cert) {
  unsigned char* der = nullptr;
  int n = i2d_X509(cert, &der);
  if (n <= 0) return "";
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

Result<Cert> ParseCertDER(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  Cert c(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!c) return InvalidArgument(CryptoError("x509: malformed certificate"));
  return c;
}

namespace {
// PKCS #1 holds the modulus second, where PKCS #8 holds the algorithm's
// identifier (the decoder takes either).
bool HasPKCS1Shape(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  const unsigned char* const end = p + der.size();
  long len = 0;
  int tag = 0, cls = 0;
  const int outer = ASN1_get_object(&p, &len, &tag, &cls, end - p);
  if ((outer & 0x80) != 0 || tag != V_ASN1_SEQUENCE || (outer & V_ASN1_CONSTRUCTED) == 0) return false;
  for (int i = 0; i < 2; ++i) {
    if (p >= end) return false;
    const int r = ASN1_get_object(&p, &len, &tag, &cls, end - p);
    if ((r & 0x80) != 0 || cls != V_ASN1_UNIVERSAL || tag != V_ASN1_INTEGER) return false;
    p += len;
  }
  return true;
}
}  // namespace

Result<Key> ParseRSAKeyDER(std::string_view der) {
  if (!HasPKCS1Shape(der)) return InvalidArgument("not a PKCS #1 RSA private key");
  EVP_PKEY* raw = nullptr;
  OSSL_DECODER_CTX* ctx =
      OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", "type-specific", "RSA", EVP_PKEY_KEYPAIR, nullptr, nullptr);
  if (ctx == nullptr) return Internal(CryptoError("RSA key decoder"));
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  size_t left = der.size();
  const bool ok = OSSL_DECODER_from_data(ctx, &p, &left) == 1;
  OSSL_DECODER_CTX_free(ctx);
  Key k(raw);
  if (!ok || !k || left != 0) return InvalidArgument(CryptoError("not a PKCS #1 RSA private key"));
  return k;
}

Result<CertPool> NewCertPool(const std::vector<Cert>& certs) {
  CertPool pool(X509_STORE_new());
  if (!pool) return Internal("certificate pool: out of memory");
  for (const Cert& c : certs) {
    if (X509_STORE_add_cert(pool.get(), c.get()) != 1) ERR_clear_error();  // already held
  }
  return pool;
}

std::string CryptoError(std::string_view what) {
  unsigned long e = ERR_get_error();
  char buf[256] = "unknown error";
  if (e != 0) ERR_error_string_n(e, buf, sizeof(buf));
  ERR_clear_error();
  return std::string(what) + ": " + buf;
}

Result<Key> NewECKey(const std::string& curve) {
  Key k(EVP_EC_gen(curve.c_str()));
  if (!k) return Internal(CryptoError("generate ECDSA " + curve + " key"));
  return k;
}

Result<Key> NewRSAKey(int bits) {
  if (auto ahead = TakeRSAKeyAhead(bits)) return std::move(*ahead);
  Key k(EVP_RSA_gen(static_cast<unsigned>(bits)));
  if (!k) return Internal(CryptoError("generate RSA key"));
  return k;
}

Result<std::string> KeyPEM(EVP_PKEY* key, KeyForm form) {
  Bio b(BIO_new(BIO_s_mem()));
  int ok = form == KeyForm::kTraditional
               ? PEM_write_bio_PrivateKey_traditional(b.get(), key, nullptr, nullptr, 0, nullptr, nullptr)
               : PEM_write_bio_PrivateKey(b.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  if (ok != 1) return Internal(CryptoError("encode private key"));
  return BioText(b.get());
}

namespace {
// The first block of the text, if any.
std::optional<PEMBlock> FirstBlock(std::string_view pem) {
  std::optional<PEMBlock> first;
  EachPEMBlock(pem, [&](const PEMBlock& b) {
    first = b;
    return true;
  });
  return first;
}
}  // namespace

Result<Key> ParseKeyPEM(std::string_view pem) {
  if (!FirstBlock(pem)) return NotFound("no PEM data in key input");
  Bio b = ReadBio(pem);
  // No passphrase: without a callback the library would ask the terminal.
  auto no_passphrase = [](char*, int, int, void*) { return 0; };
  Key k(PEM_read_bio_PrivateKey(b.get(), nullptr, no_passphrase, nullptr));
  if (!k) return InvalidArgument(CryptoError("failed to parse private key"));
  return k;
}

Result<std::string> CertPEM(X509* cert) {
  Bio b(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(b.get(), cert) != 1) return Internal(CryptoError("encode certificate"));
  return BioText(b.get());
}

Result<Cert> ParseCertPEM(std::string_view pem) {
  std::optional<PEMBlock> first = FirstBlock(pem);
  if (!first) return NotFound("no PEM data in certificate input");
  return ParseCertDER(first->der);
}

Result<std::vector<Cert>> ParseCertsPEM(std::string_view pem) {
  std::vector<Cert> out;
  Status failed;
  EachPEMBlock(pem, [&](const PEMBlock& b) {
    if (b.name != "CERTIFICATE" || !b.headers.empty()) return false;
    Result<Cert> c = ParseCertDER(b.der);
    if (!c.ok()) {
      failed = c.status();
      return true;
    }
    out.push_back(std::move(*c));
    return false;
  });
  if (!failed.ok()) return failed;
  return out;
}

}  // namespace unicorv::base::tls
