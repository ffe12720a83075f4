#include "hoard/pkg/tlsutil/tlsutil.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <fstream>
#include <sstream>

namespace unicorv::hoard::pkg::tlsutil {
namespace {

std::string OpenSSLError(std::string_view what) {
  unsigned long e = ERR_get_error();
  char buf[256] = "unknown error";
  if (e != 0) ERR_error_string_n(e, buf, sizeof(buf));
  ERR_clear_error();
  return std::string(what) + ": " + buf;
}

base::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return base::ErrnoStatus(errno, "open " + path);
  std::ostringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return base::ErrnoStatus(errno, "read " + path);
  return ss.str();
}

// Every PEM block of `pem` as a certificate, whatever the block's type.
base::Result<std::vector<std::shared_ptr<X509>>> ParseBlocks(const std::string& pem, const std::string& origin) {
  std::vector<std::shared_ptr<X509>> out;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  while (true) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      ERR_clear_error();  // no further block
      break;
    }
    const unsigned char* p = data;
    X509* x = d2i_X509(nullptr, &p, len);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (x == nullptr) return base::InvalidArgument(OpenSSLError("x509: parse certificate in " + origin));
    out.emplace_back(x, X509_free);
  }
  return out;
}

}  // namespace

base::Result<CertPool> NewCertPool(const std::vector<std::string>& ca_files) {
  CertPool pool;
  for (const auto& f : ca_files) {
    UNICORV_ASSIGN_OR_RETURN(std::string pem, ReadFile(f));
    UNICORV_ASSIGN_OR_RETURN(auto certs, ParseBlocks(pem, f));
    pool.certs.insert(pool.certs.end(), certs.begin(), certs.end());
  }
  return pool;
}

base::Result<Certificate> ParseKeyPair(const std::string& cert_pem, const std::string& key_pem) {
  Certificate c;
  c.cert_pem = cert_pem;
  c.key_pem = key_pem;
  UNICORV_ASSIGN_OR_RETURN(c.chain, ParseBlocks(cert_pem, "certificate"));
  if (c.chain.empty()) return base::InvalidArgument("tls: failed to find any PEM data in certificate input");
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size())),
                                                BIO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr),
                                                          EVP_PKEY_free);
  if (!key) return base::InvalidArgument(OpenSSLError("tls: failed to parse private key"));
  if (X509_check_private_key(c.chain[0].get(), key.get()) != 1) {
    ERR_clear_error();
    return base::InvalidArgument("tls: private key does not match public key");
  }
  return c;
}

base::Result<Certificate> NewCert(const std::string& cert_file, const std::string& key_file, const ParseFunc& parse) {
  UNICORV_ASSIGN_OR_RETURN(std::string cert, ReadFile(cert_file));
  UNICORV_ASSIGN_OR_RETURN(std::string key, ReadFile(key_file));
  return parse ? parse(cert, key) : ParseKeyPair(cert, key);
}

}  // namespace unicorv::hoard::pkg::tlsutil
