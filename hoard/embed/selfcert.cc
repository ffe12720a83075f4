#include "hoard/embed/selfcert.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <memory>

namespace unicorv::hoard::embed {
namespace {

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Ext = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;
using BigNum = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

base::Status SSLError(const std::string& what) { return base::Internal("self-signed certificate: " + what); }

std::string HostOnly(const std::string& h) {
  if (!h.empty() && h[0] == '[') {
    size_t end = h.find(']');
    return end == std::string::npos ? h : h.substr(1, end - 1);
  }
  size_t colon = h.find(':');
  if (colon != std::string::npos && h.find(':', colon + 1) == std::string::npos) return h.substr(0, colon);
  return h;  // a bare v6 address or a name
}

base::Status AddExt(X509* x, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  Ext ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  if (!ext || X509_add_ext(x, ext.get(), -1) != 1) return SSLError("extension " + value);
  return base::OkStatus();
}

base::Status WriteFile(const std::string& path, mode_t mode, const std::function<bool(FILE*)>& write) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return base::ErrnoStatus(errno, "open " + path);
  FILE* f = fdopen(fd, "w");
  if (f == nullptr) {
    close(fd);
    return base::ErrnoStatus(errno, "open " + path);
  }
  bool ok = write(f);
  ok = (fclose(f) == 0) && ok;
  if (!ok) return base::Internal("write " + path + " failed");
  return base::OkStatus();
}

}  // namespace

base::Result<TLSInfo> SelfCert(const std::string& dir, const std::vector<std::string>& hosts) {
  TLSInfo info;
  info.CertFile = dir + "/cert.pem";
  info.KeyFile = dir + "/key.pem";
  std::error_code ec;
  if (std::filesystem::exists(info.CertFile, ec) && std::filesystem::exists(info.KeyFile, ec)) return info;
  // Every directory made on the way is private, not only the last.
  std::filesystem::path made;
  for (const auto& part : std::filesystem::path(dir)) {
    made /= part;
    if (mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) return base::ErrnoStatus(errno, "mkdir " + made.string());
  }

  PKey key(EVP_EC_gen("P-521"));
  if (!key) return SSLError("key generation");
  Cert x(X509_new());
  BigNum serial(BN_new());
  if (!x || !serial || BN_rand(serial.get(), 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x.get())) == nullptr) {
    return SSLError("serial");
  }
  X509_set_version(x.get(), 2);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 365L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("hoard"), -1, -1, 0);
  X509_set_issuer_name(x.get(), name);
  X509_set_pubkey(x.get(), key.get());
  UNICORV_RETURN_IF_ERROR(AddExt(x.get(), NID_basic_constraints, "critical,CA:FALSE"));
  UNICORV_RETURN_IF_ERROR(AddExt(x.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment"));
  UNICORV_RETURN_IF_ERROR(AddExt(x.get(), NID_ext_key_usage, "serverAuth"));
  std::string san;
  for (const auto& h : hosts) {
    std::string host = HostOnly(h);
    if (host.empty()) continue;
    unsigned char buf[16];
    bool ip = inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
    if (!san.empty()) san += ",";
    san += (ip ? "IP:" : "DNS:") + host;
  }
  if (!san.empty()) UNICORV_RETURN_IF_ERROR(AddExt(x.get(), NID_subject_alt_name, san));
  if (X509_sign(x.get(), key.get(), EVP_sha512()) == 0) return SSLError("signing");

  UNICORV_RETURN_IF_ERROR(WriteFile(info.KeyFile, 0600, [&](FILE* f) {
    return PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  }));
  UNICORV_RETURN_IF_ERROR(WriteFile(info.CertFile, 0644, [&](FILE* f) { return PEM_write_X509(f, x.get()) == 1; }));
  return info;
}

}  // namespace unicorv::hoard::embed
