// Small HTTP helpers shared by clients and servers: peer-went-away errors,
// transport defaults (proxy ranges from NO_PROXY, TLS handshake time-out,
// HTTP/2), looking through wrapped round trippers, client addresses,
// X-Forwarded-For, request and header clones, scheme:name:port identifiers
// and canonical host:port.
//
// Thread safety: no shared mutable state; a request or header handed to a
// helper must not be changed by another thread meanwhile.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "machinery/util/errors/errors.h"
#include "machinery/util/net/ip.h"
#include "machinery/util/net/url.h"

namespace unicorv::machinery::util::net {

// Header fields by canonical key ("x-forwarded-for" is "X-Forwarded-For").
class Header {
 public:
  // The first value, or "".
  std::string Get(std::string_view key) const;
  const std::vector<std::string>* Values(std::string_view key) const;
  void Set(std::string_view key, std::string value);
  void Add(std::string_view key, std::string value);
  void Del(std::string_view key);
  bool Has(std::string_view key) const { return Values(key) != nullptr; }
  size_t size() const { return fields_.size(); }
  const std::map<std::string, std::vector<std::string>>& fields() const { return fields_; }
  bool operator==(const Header&) const = default;

 private:
  std::map<std::string, std::vector<std::string>> fields_;
};

// "content-type" -> "Content-Type"; a key with bytes outside the token set is
// returned unchanged.
std::string CanonicalHeaderKey(std::string_view key);

struct Request {
  std::string method = "GET";
  Url url;
  Header header;
  std::shared_ptr<const std::string> body;  // null: no body; shared by clones
  std::string remote_addr;                  // "ip:port" of the peer (servers)
  std::string host;                         // Host header override; "" = url.host
};

struct Response {
  int status = 0;
  std::string reason;
  Header header;
};

// ---- errors of the HTTP and socket layers

// End of stream.
inline constexpr base::ErrorKind kErrEOF{base::Code::kUnavailable, "EOF"};
inline const base::Status& ErrEOF() { return base::Sentinel<kErrEOF>(); }
inline constexpr std::string_view kBrokenConnectionText =
    "http: can't write HTTP request on broken connection";
inline constexpr std::string_view kConnectionResetText = "connection reset by peer";
inline constexpr std::string_view kClosedConnectionText = "use of closed network connection";

// A failed request: operation ("Get"), URL and the error underneath.
class UrlError final : public errors::ErrorValue {
 public:
  UrlError(std::string op, std::string url, errors::Error inner)
      : op_(std::move(op)), url_(std::move(url)), inner_(std::move(inner)) {}
  std::string Text() const override;
  base::Code code() const override { return base::Code::kUnavailable; }
  const errors::Error& inner() const { return inner_; }

 private:
  std::string op_, url_;
  errors::Error inner_;
};

// A failed socket operation: operation ("read"), network, address and the
// system error number underneath (0 when the cause is no system error).
class OpError final : public errors::ErrorValue {
 public:
  OpError(std::string op, std::string net, std::string addr, int sys_errno, std::string text)
      : op_(std::move(op)), net_(std::move(net)), addr_(std::move(addr)), errno_(sys_errno), text_(std::move(text)) {}
  std::string Text() const override;
  base::Code code() const override { return base::Code::kUnavailable; }
  int sys_errno() const { return errno_; }

 private:
  std::string op_, net_, addr_;
  int errno_;
  std::string text_;
};

// True when the error only means that the peer closed the connection. A
// UrlError is judged by the error it wraps.
bool IsProbableEOF(const errors::Error& err);
bool IsProbableEOF(const base::Status& s);
// True only for an OpError whose system error is ECONNRESET.
bool IsConnectionReset(const errors::Error& err);

// ---- transports

// Proxy choice for a request: a proxy URL, or nullopt for a direct
// connection. Held by pointer so the environment's function is recognisable.
using ProxyFn = std::function<base::Result<std::optional<Url>>(const Request&)>;
using ProxyFunc = std::shared_ptr<const ProxyFn>;

// The proxy taken from HTTP_PROXY / HTTPS_PROXY (or their lower-case forms),
// with hosts in NO_PROXY (names, suffixes, addresses, "*") going direct and
// loopback hosts never proxied. Reads the environment on every call.
const ProxyFunc& ProxyFromEnvironment();

// `delegate`, except that requests to an address inside one of the CIDR
// ranges of NO_PROXY (read once, now) go direct. Returns `delegate` itself
// when NO_PROXY holds no range.
ProxyFunc NewProxierWithNoProxyCIDR(ProxyFunc delegate);

// A connection to a peer: the plain dial function of a transport.
class Connection;
using DialFunc = std::function<base::Result<std::unique_ptr<Connection>>(std::string_view network,
                                                                       std::string_view address)>;

struct TlsClientConfig {
  std::string server_name;
  std::vector<std::string> next_protos;  // ALPN, most preferred first
  bool insecure_skip_verify = false;
  std::string ca_pem, cert_pem, key_pem;
};

// The settings of an HTTP client transport, with the defaults the system
// relies on.
struct TransportSettings {
  ProxyFunc proxy;        // null: none set
  DialFunc dial;          // null: the transport's own dialer
  std::shared_ptr<TlsClientConfig> tls;
  std::chrono::nanoseconds tls_handshake_timeout{0};  // 0: unset
  std::chrono::nanoseconds dial_timeout = std::chrono::seconds(30);
  std::chrono::nanoseconds keep_alive = std::chrono::seconds(30);
  int max_idle_conns = 100;
  std::chrono::nanoseconds idle_conn_timeout = std::chrono::seconds(90);
  std::chrono::nanoseconds expect_continue_timeout = std::chrono::seconds(1);
  bool http2 = false;  // negotiated through ALPN when set
};

// Makes requests. Implementations: the HTTP client transport and layers that
// wrap another round tripper.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual base::Result<Response> RoundTrip(Request& req) = 0;
};

// The HTTP client transport: a round tripper configured by its settings.
class HttpTransport : public RoundTripper {
 public:
  TransportSettings settings;
};

// A layer (authentication, user agent, debugging ...) around another.
class RoundTripperWrapper : public RoundTripper {
 public:
  virtual RoundTripper* WrappedRoundTripper() const = 0;
};

class TlsClientConfigHolder {
 public:
  virtual ~TlsClientConfigHolder() = default;
  virtual std::shared_ptr<TlsClientConfig> TLSClientConfig() const = 0;
};

constexpr std::chrono::seconds kDefaultTlsHandshakeTimeout{10};

// Fills an unset (or environment) proxy with the NO_PROXY-range-aware one and
// an unset TLS handshake time-out with 10 s.
TransportSettings& SetOldTransportDefaults(TransportSettings& t);
// SetOldTransportDefaults, then HTTP/2 unless DISABLE_HTTP2 is non-empty.
TransportSettings& SetTransportDefaults(TransportSettings& t);
// Turns HTTP/2 on (ALPN "h2" before "http/1.1"); fails when it is on already.
base::Status ConfigureHttp2(TransportSettings& t);

// The plain dial function behind any depth of wrappers; null for a null
// round tripper or a transport without one; an error for unknown kinds.
base::Result<DialFunc> DialerFor(const RoundTripper* rt);
base::Result<std::shared_ptr<TlsClientConfig>> TLSClientConfig(const RoundTripper* rt);

// ---- requests

// scheme://host:port/path (an IPv6 host in brackets).
Url FormatURL(std::string_view scheme, std::string_view host, int port, std::string_view path);

// X-Forwarded-For addresses, else X-Real-Ip, else the remote address.
std::vector<IP> SourceIPs(const Request& req);
std::optional<IP> GetClientIP(const Request& req);
// Folds earlier X-Forwarded-For values and the client host into one value;
// unchanged when the remote address has no port.
void AppendForwardedForHeader(Request& req);

Request CloneRequest(const Request& req);
Header CloneHeader(const Header* h);

struct SchemeNamePort {
  std::string scheme, name, port;
  bool valid = false;
  bool operator==(const SchemeNamePort&) const = default;
};
// "name", "name:port" or "scheme:name:port" with scheme http, https or "".
SchemeNamePort SplitSchemeNamePort(std::string_view id);

// host:port, with the scheme's default port (80, 443) when the URL has none.
std::string CanonicalAddr(const Url& url);

}  // namespace unicorv::machinery::util::net
