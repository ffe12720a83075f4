/*
 * Turns a set of certificate paths into settings for the shared HTTP layer, writes a self-signed
 * pair to disk, and opens, accepts on and closes listening sockets. Server and client settings
 * share two steps, a check of the key pair and the choice of one CA file. Both load the files only
 * to find errors early, since the result carries paths. The listeners are plain descriptors for
 * the TLS schemes too. No state is kept between calls.
 */
#include "hoard/pkg/transport/transport.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "base/http/keepalive.h"
#include "base/log.h"
#include "base/tls/cert.h"
#include "base/tls/files.h"

namespace unicorv::hoard::pkg::transport {
namespace {

bool Exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// Gives no entry, one, or the same path twice, so callers may take the first. Paths are compared
// as text: "ca.pem" and "./ca.pem" are refused as two files.
base::Result<std::vector<std::string>> CAFiles(const TLSInfo& t) {
  std::vector<std::string> out;
  if (!t.CAFile.empty()) out.push_back(t.CAFile);
  if (!t.TrustedCAFile.empty()) out.push_back(t.TrustedCAFile);
  if (out.size() == 2 && out[0] != out[1]) {
    // The HTTP layer verifies against one file: the server's own settings
    // refuse the pair in these words too.
    return base::InvalidArgument("give client CAs in one file: ca " + t.CAFile + " and trusted-ca " +
                                 t.TrustedCAFile + " differ");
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
    // One file without the other also lands here, since Empty() needs both to be missing, and
    // BaseConfig refuses it.
    UNICORV_ASSIGN_OR_RETURN(f, BaseConfig(*this));
  }
  UNICORV_ASSIGN_OR_RETURN(auto cas, CAFiles(*this));
  if (!cas.empty()) {
    auto pool = tlsutil::NewCertPool(cas);
    if (!pool.ok()) return pool.status();
    f.trusted_ca_file = cas[0];
    base::LogInfo("log: warning: ignoring ServerName for user-provided CA for backwards compatibility is deprecated");
    // Done after both branches, so a ServerName is dropped whenever a CA file is given, with or
    // without a key pair.
    f.server_name.clear();
  }
  // A self-signed set names no authority its peers could check it against.
  if (selfCert) f.insecure_skip_verify = true;
  return f;
}

base::Result<TLSInfo> SelfCert(const std::string& dir, const std::vector<std::string>& hosts) {
  TLSInfo info;
  info.CertFile = dir + "/cert.pem";
  info.KeyFile = dir + "/key.pem";
  info.selfCert = true;
  // Only existence is looked at: the hosts are not compared with the certificate on disk, so a
  // call with new names gets the old pair. With one file gone, both are written again.
  if (Exists(info.CertFile) && Exists(info.KeyFile)) return info;
  // Every directory made on the way is private, not only the last.
  std::filesystem::path made;
  // For "/a/b" the steps are "/", "/a" and "/a/b". EEXIST passes a directory that is already
  // there, and its mode is left alone.
  for (const auto& part : std::filesystem::path(dir)) {
    made /= part;
    if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) return base::ErrnoStatus(errno, "mkdir " + made.string());
  }
  UNICORV_ASSIGN_OR_RETURN(base::tls::Key key, base::tls::NewECKey("P-521"));
  base::tls::CertRequest r;
  r.organization = "hoard";
  r.digest = base::tls::Digest::kSHA512;
  base::tls::AddHosts(r, hosts);
  UNICORV_ASSIGN_OR_RETURN(base::tls::Cert cert, base::tls::MakeCert(r, key.get()));
  // The key in its SEC 1 "EC PRIVATE KEY" form.
  UNICORV_RETURN_IF_ERROR(
      base::tls::WriteKeyAndCert(info.KeyFile, key.get(), base::tls::KeyForm::kTraditional, info.CertFile, cert.get()));
  return info;
}

base::Result<int> NewUnixListener(const std::string& path) {
  struct stat st;
  // lstat looks at a symbolic link itself, so the link is removed and not its target. A file left
  // at the path would make bind fail with EADDRINUSE.
  if (::lstat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::FailedPrecondition("listen unix " + path + ": is a directory");
    if (::unlink(path.c_str()) != 0) return base::ErrnoStatus(errno, "remove " + path);
  }
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // Equality is refused too, which leaves one zero byte from the initializer as terminator: with
  // 108 bytes on Linux the longest path is 107.
  if (path.size() >= sizeof(sa.sun_path)) return base::InvalidArgument("listen unix " + path + ": path too long");
  std::memcpy(sa.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::ErrnoStatus(errno, "socket");
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0 || ::listen(fd, SOMAXCONN) != 0) {
    // close may overwrite errno, so it is kept first.
    int e = errno;
    ::close(fd);
    return base::ErrnoStatus(e, "listen unix " + path);
  }
  return fd;
}

// A file already gone counts as removed. Any other unlink error returns before the close, so the
// descriptor stays open and with the caller.
base::Status CloseUnixListener(int fd, const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::ErrnoStatus(errno, "remove " + path);
  ::close(fd);
  return base::OkStatus();
}

base::Result<int> AcceptKeepAlive(int lfd, const std::string& addr, std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd p{lfd, POLLIN, 0};
    // The wait is cut into 100 ms pieces because poll does not see the stop token; a time-out or
    // an interrupted wait goes back to the loop's check.
    if (::poll(&p, 1, 100) <= 0) continue;
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      (void)base::http::SetKeepAlive(fd, kKeepAlivePeriod);
      return fd;
    }
    if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
    if (errno == EMFILE || errno == ENFILE) {
      // The pending connection stays readable: pause instead of spinning.
      ::poll(nullptr, 0, 100);
      continue;
    }
    return base::ErrnoStatus(errno, "accept on " + addr);
  }
  return base::Cancelled("accept on " + addr + ": listener closed");
}

base::Result<int> NewListener(const std::string& addr, const std::string& scheme, bool has_tls) {
  // Checked before a socket is made, so a refused unixs call leaves the file at its path in place.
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
  // A CA file without a key pair still needs TLS settings, to verify the server. With none of the
  // files set, o.tls stays as constructed.
  if (!info.Empty() || !info.CAFile.empty() || !info.TrustedCAFile.empty()) {
    UNICORV_ASSIGN_OR_RETURN(auto tls, info.ClientConfig());
    o.tls = tls;
  }
  o.dial_timeout = dial;
  o.max_idle_per_host = (read.count() != 0 || write.count() != 0) ? 0 : 1024;
  return o;
}

}  // namespace unicorv::hoard::pkg::transport
