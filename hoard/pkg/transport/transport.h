// A member's TLS file set and what the store builds from it: the server and
// client settings of the shared HTTP layer, a self-signed certificate for
// automatic TLS, listeners on TCP and unix sockets, and client options with
// the store's time-outs.
//
// Thread safety: values and pure functions.
#pragma once

#include <chrono>
#include <stop_token>
#include <string>
#include <vector>

#include "base/http/http.h"
#include "base/status.h"
#include "hoard/pkg/tlsutil/tlsutil.h"

namespace unicorv::hoard::pkg::transport {

struct TLSInfo {
  std::string CertFile;
  std::string KeyFile;
  // Verifies client certificates (servers, which then require them) and the
  // server (clients).
  std::string CAFile;
  // Like CAFile, without turning client-certificate checks on.
  std::string TrustedCAFile;
  bool ClientCertAuth = false;
  std::string ServerName;
  // Set by SelfCert only.
  bool selfCert = false;
  // Empty: the standard PEM key-pair parser.
  tlsutil::ParseFunc parseFunc;

  // "cert = %s, key = %s, ca = %s, trusted-ca = %s, client-cert-auth = %v".
  std::string String() const;
  // No certificate and no key.
  bool Empty() const { return CertFile.empty() && KeyFile.empty(); }

  // The key pair is loaded and checked first. Errors: one of the two files
  // missing, a pair that does not load, a CA file that does not load, both
  // CA files set to different files (the HTTP layer verifies against one).
  base::Result<base::http::TlsFiles> ServerConfig() const;
  // An empty set verifies the server against the system roots; with a CA
  // file, against it (and the expected name is the host dialled); a set
  // made by SelfCert does not verify the server at all.
  base::Result<base::http::TlsFiles> ClientConfig() const;
};

// Creates, or reuses when both exist, "cert.pem" and "key.pem" in `dir`
// (made with its parents, mode 0700): a self-signed server certificate for
// one year (random 128-bit serial, organisation "hoard") and its ECDSA P-521
// key (SEC 1, mode 0600). Each host ("host", "host:port", "[v6]:port")
// becomes an IP entry when its host part is an IP address, a DNS name
// otherwise.
base::Result<TLSInfo> SelfCert(const std::string& dir, const std::vector<std::string>& hosts);

// A listening socket for `scheme` ("http", "https", "unix", "unixs") at
// `addr` (host:port, or the socket path for unix schemes). The TLS schemes
// need TLS settings (served by the HTTP server on top). The caller owns the
// descriptor.
base::Result<int> NewListener(const std::string& addr, const std::string& scheme, bool has_tls);
// Removes a stale socket file at `path` (never a directory) and listens on a
// unix socket there.
base::Result<int> NewUnixListener(const std::string& path);
// Closes a unix listener and removes its socket file.
base::Status CloseUnixListener(int fd, const std::string& path);

// Keep-alive period of the connections a client listener accepts.
inline constexpr std::chrono::seconds kKeepAlivePeriod{30};
// Accepts one connection on the listening socket `lfd` (named `addr` in
// errors), waiting while none is pending, and gives up once `stop` is
// requested. A TCP connection gets keep-alive probes every kKeepAlivePeriod,
// so a client that vanished without closing gives its place back; a socket
// that cannot take them (a unix one) is returned as it is.
base::Result<int> AcceptKeepAlive(int lfd, const std::string& addr, std::stop_token stop);

// Client options for peer requests: dial time-out, TLS from `info`, and
// 1024 idle connections per host, or none when a read or write time-out is
// set (such connections are long-lived streams).
base::Result<base::http::ClientOptions> NewTimeoutTransport(const TLSInfo& info, std::chrono::milliseconds dial,
                                                            std::chrono::milliseconds read,
                                                            std::chrono::milliseconds write);

}  // namespace unicorv::hoard::pkg::transport
