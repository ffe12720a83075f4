#include "client/util/cert/pem.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include "base/file.h"

namespace unicorv::client::util::cert {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

// One PEM block; freed with it.
struct Block {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  ~Block() {
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
};

// Calls fn for each block until it returns true or none is left.
template <typename F>
void EachBlock(std::string_view pem, F fn) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  for (;;) {
    Block b;
    if (PEM_read_bio(bio.get(), &b.name, &b.header, &b.data, &b.len) != 1) break;
    if (fn(b)) break;
  }
  ERR_clear_error();  // the end of the text reads as an error
}

}  // namespace

base::Result<std::vector<base::tls::Cert>> ParseCertsPEM(std::string_view pem) {
  std::vector<base::tls::Cert> certs;
  base::Status failed;
  EachBlock(pem, [&](const Block& b) {
    if (std::string_view(b.name) != "CERTIFICATE" || (b.header && *b.header)) return false;
    const unsigned char* p = b.data;
    base::tls::Cert c(d2i_X509(nullptr, &p, b.len));
    if (!c) {
      failed = base::InvalidArgument(base::tls::CryptoError("x509: malformed certificate"));
      return true;
    }
    certs.push_back(std::move(c));
    return false;
  });
  if (!failed.ok()) return failed;
  if (certs.empty()) return base::InvalidArgument("could not read any certificates");
  return certs;
}

base::Result<base::tls::Key> ParsePrivateKeyPEM(std::string_view pem) {
  base::tls::Key key;
  EachBlock(pem, [&](const Block& b) {
    std::string_view type(b.name);
    const unsigned char* p = b.data;
    if (type == "PRIVATE KEY") {
      PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, b.len);
      if (info) {
        key.reset(EVP_PKCS82PKEY(info));
        PKCS8_PRIV_KEY_INFO_free(info);
      }
    } else if (type == "EC PRIVATE KEY") {
      key.reset(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, b.len));
    } else if (type == "RSA PRIVATE KEY") {
      key.reset(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, b.len));
    }
    return key != nullptr;
  });
  if (!key) return base::InvalidArgument("data does not contain a valid RSA or ECDSA private key");
  return key;
}

base::Result<std::vector<base::tls::Cert>> CertsFromFile(const std::string& path) {
  UNICORV_ASSIGN_OR_RETURN(std::string pem, base::ReadFile(path));
  auto certs = ParseCertsPEM(pem);
  if (!certs.ok()) return base::InvalidArgument("error reading " + path + ": " + certs.status().message());
  return certs;
}

base::Result<CertPool> NewPool(const std::string& path) {
  UNICORV_ASSIGN_OR_RETURN(auto certs, CertsFromFile(path));
  CertPool pool(X509_STORE_new());
  if (!pool) return base::Internal("certificate pool: out of memory");
  for (const auto& c : certs) X509_STORE_add_cert(pool.get(), c.get());
  return pool;
}

}  // namespace unicorv::client::util::cert
