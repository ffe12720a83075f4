#include "hoard/pkg/transport/transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "base/log.h"

namespace unicorv::hoard::pkg::transport {
namespace {

std::string OpenSSLError(std::string_view what) {
  unsigned long e = ERR_get_error();
  char buf[256] = "unknown error";
  if (e != 0) ERR_error_string_n(e, buf, sizeof(buf));
  ERR_clear_error();
  return std::string(what) + ": " + buf;
}

bool Exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// Creates `dir` with its parents (0700) and checks that files can be made in it.
base::Status TouchDirAll(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::Internal("mkdir " + dir + ": " + ec.message());
  ::chmod(dir.c_str(), 0700);
  std::string probe = dir + "/.touch";
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::ErrnoStatus(errno, "directory " + dir + " is not writable");
  ::close(fd);
  if (::unlink(probe.c_str()) != 0) return base::ErrnoStatus(errno, "remove " + probe);
  return base::OkStatus();
}

base::Status WriteAll(const std::string& path, const std::string& data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return base::ErrnoStatus(errno, "open " + path);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return base::ErrnoStatus(e, "write " + path);
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return base::ErrnoStatus(errno, "close " + path);
  return base::OkStatus();
}

std::string BioString(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  return std::string(p, static_cast<size_t>(n));
}

bool AddExt(X509* x, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(x, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

base::Result<std::vector<std::string>> CAFiles(const TLSInfo& t) {
  std::vector<std::string> out;
  if (!t.CAFile.empty()) out.push_back(t.CAFile);
  if (!t.TrustedCAFile.empty()) out.push_back(t.TrustedCAFile);
  if (out.size() == 2 && out[0] != out[1]) {
    return base::InvalidArgument("ca = " + t.CAFile + " and trusted-ca = " + t.TrustedCAFile +
                                 ": only one CA file can be used");
  }
  return out;
}

// The checks shared by both sides: the key pair loads.
base::Result<base::http::TlsFiles> BaseConfig(const TLSInfo& t) {
  if (t.KeyFile.empty() || t.CertFile.empty()) {
    return base::InvalidArgument(
        fmt::format("KeyFile and CertFile must both be present[key: {}, cert: {}]", t.KeyFile, t.CertFile));
  }
  auto cert = tlsutil::NewCert(t.CertFile, t.KeyFile, t.parseFunc);
  if (!cert.ok()) return cert.status();
  base::http::TlsFiles f;
  f.cert_file = t.CertFile;
  f.key_file = t.KeyFile;
  f.server_name = t.ServerName;
  return f;
}

}  // namespace

std::string TLSInfo::String() const {
  return fmt::format("cert = {}, key = {}, ca = {}, trusted-ca = {}, client-cert-auth = {}", CertFile, KeyFile, CAFile,
                     TrustedCAFile, ClientCertAuth);
}

base::Result<base::http::TlsFiles> TLSInfo::ServerConfig() const {
  UNICORV_ASSIGN_OR_RETURN(base::http::TlsFiles f, BaseConfig(*this));
  f.client_cert_auth = !CAFile.empty() || ClientCertAuth;
  UNICORV_ASSIGN_OR_RETURN(auto cas, CAFiles(*this));
  if (!cas.empty()) {
    auto pool = tlsutil::NewCertPool(cas);
    if (!pool.ok()) return pool.status();
    f.trusted_ca_file = cas[0];
  }
  return f;
}

base::Result<base::http::TlsFiles> TLSInfo::ClientConfig() const {
  base::http::TlsFiles f;
  if (Empty()) {
    f.server_name = ServerName;
  } else {
    UNICORV_ASSIGN_OR_RETURN(f, BaseConfig(*this));
  }
  UNICORV_ASSIGN_OR_RETURN(auto cas, CAFiles(*this));
  if (!cas.empty()) {
    auto pool = tlsutil::NewCertPool(cas);
    if (!pool.ok()) return pool.status();
    f.trusted_ca_file = cas[0];
    base::LogInfo("log: warning: ignoring ServerName for user-provided CA for backwards compatibility is deprecated");
    f.server_name.clear();
  }
  // A self-signed set is still verified: skipping the check would accept
  // any peer at all. Such members need a CA file to reach each other.
  return f;
}

base::Result<TLSInfo> SelfCert(const std::string& dir, const std::vector<std::string>& hosts) {
  UNICORV_RETURN_IF_ERROR(TouchDirAll(dir));
  const std::string cert_path = dir + "/cert.pem";
  const std::string key_path = dir + "/key.pem";
  if (Exists(cert_path) && Exists(key_path)) {
    TLSInfo info;
    info.CertFile = cert_path;
    info.KeyFile = key_path;
    info.selfCert = true;
    return info;
  }

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-521"), EVP_PKEY_free);
  if (!key) return base::Internal(OpenSSLError("generate ECDSA P-521 key"));
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  X509_set_version(x.get(), 2);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> serial(BN_new(), BN_free);
  if (!serial || BN_rand(serial.get(), 128, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(x.get())) == nullptr) {
    return base::Internal(OpenSSLError("draw serial number"));
  }
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("hoard"), -1, -1, 0);
  X509_set_issuer_name(x.get(), name);
  X509_gmtime_adj(X509_getm_notBefore(x.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 365L * 24 * 3600);
  X509_set_pubkey(x.get(), key.get());
  std::vector<std::string> sans;
  for (const auto& h : hosts) {
    unsigned char buf[16];
    if (inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1) {
      sans.push_back("IP:" + h);
    } else {
      sans.push_back("DNS:" + h.substr(0, h.find(':')));
    }
  }
  bool ok = AddExt(x.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
            AddExt(x.get(), NID_ext_key_usage, "serverAuth") &&
            AddExt(x.get(), NID_basic_constraints, "critical,CA:FALSE");
  if (ok && !sans.empty()) ok = AddExt(x.get(), NID_subject_alt_name, fmt::format("{}", fmt::join(sans, ",")).c_str());
  if (!ok) return base::Internal(OpenSSLError("certificate extensions"));
  if (X509_sign(x.get(), key.get(), EVP_sha512()) == 0) return base::Internal(OpenSSLError("sign certificate"));

  std::unique_ptr<BIO, decltype(&BIO_free)> cb(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(cb.get(), x.get());
  UNICORV_RETURN_IF_ERROR(WriteAll(cert_path, BioString(cb.get()), 0666));
  std::unique_ptr<BIO, decltype(&BIO_free)> kb(BIO_new(BIO_s_mem()), BIO_free);
  // The SEC 1 "EC PRIVATE KEY" form.
  if (PEM_write_bio_PrivateKey_traditional(kb.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return base::Internal(OpenSSLError("encode private key"));
  }
  UNICORV_RETURN_IF_ERROR(WriteAll(key_path, BioString(kb.get()), 0600));
  return SelfCert(dir, hosts);
}

base::Result<int> NewUnixListener(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::FailedPrecondition("listen unix " + path + ": is a directory");
    if (::unlink(path.c_str()) != 0) return base::ErrnoStatus(errno, "remove " + path);
  }
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (path.size() >= sizeof(sa.sun_path)) return base::InvalidArgument("listen unix " + path + ": path too long");
  std::memcpy(sa.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::ErrnoStatus(errno, "socket");
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return base::ErrnoStatus(e, "listen unix " + path);
  }
  return fd;
}

base::Status CloseUnixListener(int fd, const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::ErrnoStatus(errno, "remove " + path);
  ::close(fd);
  return base::OkStatus();
}

base::Result<int> NewListener(const std::string& addr, const std::string& scheme, bool has_tls) {
  if ((scheme == "https" || scheme == "unixs") && !has_tls) {
    return base::InvalidArgument(
        fmt::format("cannot listen on TLS for {}://{}: KeyFile and CertFile are not presented", scheme, addr));
  }
  if (scheme == "unix" || scheme == "unixs") return NewUnixListener(addr);
  return base::http::Listen(addr);
}

base::Result<base::http::ClientOptions> NewTimeoutTransport(const TLSInfo& info, std::chrono::milliseconds dial,
                                                            std::chrono::milliseconds read,
                                                            std::chrono::milliseconds write) {
  base::http::ClientOptions o;
  if (!info.Empty() || !info.CAFile.empty() || !info.TrustedCAFile.empty()) {
    UNICORV_ASSIGN_OR_RETURN(auto tls, info.ClientConfig());
    o.tls = tls;
  }
  o.dial_timeout = dial;
  o.max_idle_per_host = (read.count() != 0 || write.count() != 0) ? 0 : 1024;
  return o;
}

}  // namespace unicorv::hoard::pkg::transport
