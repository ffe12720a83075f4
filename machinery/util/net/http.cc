/*
 * Supplies HTTP client and server helpers: header storage under canonical keys, proxy choice from
 * the environment, transport defaults, connection error tests and client address lookup.
 * SetTransportDefaults is the widest entry point: it fills in the proxy and handshake timeout
 * first, then turns on HTTP/2 unless the environment disables it. In proxy functions an empty
 * optional means a direct connection, while an error means the proxy setting could not be used.
 * The transport lookups walk a chain of wrappers until one layer can answer.
 */
#include "machinery/util/net/http.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "machinery/util/net/redirect.h"
#include "machinery/util/net/text.h"
#include "machinery/util/sets/sets.h"

namespace unicorv::machinery::util::net {
namespace {

// The range check must come first: strchr also matches the terminating zero, so a NUL byte would
// otherwise be looked up in the separator list.
bool IsTokenChar(unsigned char c) {
  if (c >= 0x7f || c <= 0x20) return false;
  return std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

std::string Getenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// A variable that is set but empty counts as unset, so the lower-case name is then tried.
std::string FirstEnv(const char* upper, const char* lower) {
  std::string v = Getenv(upper);
  return v.empty() ? Getenv(lower) : v;
}

std::string RequestHost(const Request& req) {
  return req.host.empty() ? req.url.host : req.host;
}

// Host (without port) of the request, lower case.
std::string HostOnly(std::string_view hostport) {
  // A bare address is returned before any splitting, because the colons in one like ::1 do not
  // mark a port.
  if (ParseIP(hostport)) return std::string(hostport);
  auto split = SplitHostPort(hostport);
  std::string h = split.ok() ? split->first : std::string(hostport);
  // Covers a bracketed IPv6 host without a port, where the split may fail and leave the brackets
  // on.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return ToLower(h);
}

// Walks the comma-separated list until an entry matches. "*" matches every host, an address host
// is also tested against ranges and single addresses, and the rest are compared as names with the
// port dropped. `host` is expected in the form HostOnly returns, since entries are lower-cased
// before the comparison.
bool NoProxyMatches(const std::string& host, std::string_view no_proxy) {
  std::optional<IP> ip = ParseIP(host);
  if (no_proxy.empty()) return false;
  std::string_view rest = no_proxy;
  for (;;) {
    size_t comma = rest.find(',');
    std::string entry = ToLower(TrimSpace(rest.substr(0, comma)));
    if (entry == "*") return true;
    if (!entry.empty()) {
      if (ip) {
        if (auto c = ParseCIDR(entry); c.ok() && c->net.Contains(*ip)) return true;
        if (auto e = ParseIP(entry); e && *e == *ip) return true;
      }
      std::string name = HostOnly(entry);
      // A leading dot is ignored, so ".example.com" matches example.com itself as well as its
      // subdomains.
      if (!name.empty() && name[0] == '.') name = name.substr(1);
      // The dot put before the name keeps "badexample.com" from matching the entry "example.com".
      if (!name.empty() && (host == name || (host.size() > name.size() && host.ends_with("." + name)))) {
        return true;
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return false;
}

// The environment is read on each call. Local hosts are answered first, so they go direct even
// when a proxy is set and the exclusion list is empty.
base::Result<std::optional<Url>> EnvironmentProxy(const Request& req) {
  std::string host = HostOnly(RequestHost(req));
  if (host == "localhost") return std::optional<Url>();
  if (auto ip = ParseIP(host); ip && (ip->is_loopback() || (To4(*ip) && To4(*ip)->is_loopback()))) {
    return std::optional<Url>();
  }
  // Schemes other than https use the HTTP_PROXY pair.
  std::string proxy = req.url.scheme == "https" ? FirstEnv("HTTPS_PROXY", "https_proxy")
                                                : FirstEnv("HTTP_PROXY", "http_proxy");
  if (proxy.empty()) return std::optional<Url>();
  if (NoProxyMatches(host, FirstEnv("NO_PROXY", "no_proxy"))) return std::optional<Url>();
  auto parsed = ParseUrl(proxy);
  if (!parsed.ok() || parsed->host.empty()) {
    // A bare "host:port" is a proxy too.
    parsed = ParseUrl("http://" + proxy);
  }
  // Reached with the second parse when the first gave no host; if that has none either, the
  // setting is reported rather than silently ignored.
  if (!parsed.ok() || parsed->host.empty()) {
    return base::InvalidArgument(fmt::format("invalid proxy address {}", Quote(proxy)));
  }
  return std::optional<Url>(*parsed);
}

}  // namespace

// ---- Header

std::string CanonicalHeaderKey(std::string_view key) {
  // A key with a character outside the token set is kept exactly as given, so such keys stay
  // case-sensitive. Otherwise "x-forwarded-FOR" becomes "X-Forwarded-For".
  for (unsigned char c : key) {
    if (!IsTokenChar(c)) return std::string(key);
  }
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// Returns the first value only. A missing key and an empty value look the same here; Values tells
// them apart.
std::string Header::Get(std::string_view key) const {
  const auto* v = Values(key);
  return v && !v->empty() ? (*v)[0] : std::string();
}

// The pointer leads into the header's own storage, so it must not be used after the key is deleted
// or the header is gone.
const std::vector<std::string>* Header::Values(std::string_view key) const {
  auto it = fields_.find(CanonicalHeaderKey(key));
  return it == fields_.end() ? nullptr : &it->second;
}

void Header::Set(std::string_view key, std::string value) {
  // Replaces all earlier values of the key, where Add keeps them.
  fields_[CanonicalHeaderKey(key)] = {std::move(value)};
}

void Header::Add(std::string_view key, std::string value) {
  fields_[CanonicalHeaderKey(key)].push_back(std::move(value));
}

void Header::Del(std::string_view key) { fields_.erase(CanonicalHeaderKey(key)); }

// ---- errors

std::string UrlError::Text() const { return fmt::format("{} {}: {}", op_, Quote(url_), inner_.Text()); }

std::string OpError::Text() const {
  std::string out = op_;
  if (!net_.empty()) out += " " + net_;
  if (!addr_.empty()) out += " " + addr_;
  return out + ": " + text_;
}

namespace {

// The broken-connection text must match in full and the reset text may appear anywhere. The
// closed-connection text is sought in a lower-cased copy, so the constant has to be lower case to
// match.
bool IsEOFText(const std::string& text) {
  if (text == kBrokenConnectionText) return true;
  if (text.find(kConnectionResetText) != std::string::npos) return true;
  return ToLower(text).find(kClosedConnectionText) != std::string::npos;
}

}  // namespace

bool IsProbableEOF(const errors::Error& err) {
  const errors::Error* e = &err;
  // The inner error is examined because UrlError's own text puts the operation and address in
  // front, which would defeat the whole-text comparison in IsEOFText.
  if (const UrlError* u = err.As<UrlError>()) e = &u->inner();
  if (e->status() && base::Is(*e->status(), kErrEOF)) return true;
  return IsEOFText(e->Text());
}

bool IsProbableEOF(const base::Status& s) { return !s.ok() && (base::Is(s, kErrEOF) || IsEOFText(s.message())); }

bool IsConnectionReset(const errors::Error& err) {
  const OpError* op = err.As<OpError>();
  return op != nullptr && op->sys_errno() == ECONNRESET;
}

// ---- transports

const ProxyFunc& ProxyFromEnvironment() {
  // One shared object is created on first use and never destroyed. SetOldTransportDefaults
  // recognizes the default proxy by comparing this pointer, so a new object per call would break
  // that test.
  static const ProxyFunc* f = new ProxyFunc(std::make_shared<const ProxyFn>(EnvironmentProxy));
  return *f;
}

// NO_PROXY is read once, here, and later changes do not affect the ranges held by the returned
// function. With no valid range the delegate itself is returned. Otherwise an address inside a
// range goes direct, and names or other addresses are left to the delegate.
ProxyFunc NewProxierWithNoProxyCIDR(ProxyFunc delegate) {
  std::string no_proxy = Getenv("NO_PROXY");
  std::vector<IPNet> nets;
  std::string_view rest = no_proxy;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    // Entries are taken as written: " 10.0.0.0/8" is a host name, not a range.
    if (auto c = ParseCIDR(rest.substr(0, comma)); c.ok()) nets.push_back(c->net);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (nets.empty()) return delegate;
  return std::make_shared<const ProxyFn>(
      [nets = std::move(nets), delegate](const Request& req) -> base::Result<std::optional<Url>> {
        std::string host = req.url.host;
        // Tested as an address first, since a bare IPv6 host has colons but no port to split off.
        if (!ParseIP(host)) {
          auto split = SplitHostPort(host);
          if (!split.ok()) return (*delegate)(req);
          host = split->first;
        }
        std::optional<IP> ip = ParseIP(host);
        if (!ip) return (*delegate)(req);
        for (const IPNet& n : nets) {
          if (n.Contains(*ip)) return std::optional<Url>();
        }
        return (*delegate)(req);
      });
}

TransportSettings& SetOldTransportDefaults(TransportSettings& t) {
  // A proxy function chosen by the caller is left alone; only an unset one or the shared
  // environment default is wrapped.
  if (t.proxy == nullptr || t.proxy == ProxyFromEnvironment()) {
    t.proxy = NewProxierWithNoProxyCIDR(ProxyFromEnvironment());
  }
  if (t.tls_handshake_timeout == std::chrono::nanoseconds(0)) t.tls_handshake_timeout = kDefaultTlsHandshakeTimeout;
  return t;
}

base::Status ConfigureHttp2(TransportSettings& t) {
  // Checked before anything is changed, so a repeated call leaves the settings as they were.
  if (t.http2) return base::AlreadyExists("protocol https already registered");
  // An existing TLS config is edited in place, so other holders of the same pointer see the new
  // protocol list too.
  if (!t.tls) t.tls = std::make_shared<TlsClientConfig>();
  auto& protos = t.tls->next_protos;
  // The list is in order of preference: h2 goes to the front and http/1.1 to the back, so an empty
  // list becomes h2, http/1.1. Entries already present keep their place.
  if (std::find(protos.begin(), protos.end(), "h2") == protos.end()) protos.insert(protos.begin(), "h2");
  if (std::find(protos.begin(), protos.end(), "http/1.1") == protos.end()) protos.push_back("http/1.1");
  t.http2 = true;
  return base::OkStatus();
}

TransportSettings& SetTransportDefaults(TransportSettings& t) {
  SetOldTransportDefaults(t);
  // Any non-empty value disables HTTP/2, even "0" or "false".
  if (!Getenv("DISABLE_HTTP2").empty()) {
    base::LogInfo("HTTP2 has been explicitly disabled");
    return t;
  }
  // A failure here is only logged, so settings that already have HTTP/2 can be passed through
  // again.
  if (base::Status s = ConfigureHttp2(t); !s.ok()) {
    base::LogWarning("Transport failed http2 configuration: {}", s.message());
  }
  return t;
}

// Unwraps layer by layer until an HttpTransport is found. A null transport, at the start or inside
// a wrapper, yields an empty DialFunc without an error; a layer that is neither transport nor
// wrapper is an error naming its type.
base::Result<DialFunc> DialerFor(const RoundTripper* rt) {
  for (int depth = 0; rt != nullptr; ++depth) {
    if (const auto* t = dynamic_cast<const HttpTransport*>(rt)) return t->settings.dial;
    const auto* w = dynamic_cast<const RoundTripperWrapper*>(rt);
    if (w == nullptr) break;
    rt = w->WrappedRoundTripper();
  }
  if (rt == nullptr) return DialFunc();
  return base::InvalidArgument(fmt::format("unknown transport type: {}", typeid(*rt).name()));
}

base::Result<std::shared_ptr<TlsClientConfig>> TLSClientConfig(const RoundTripper* rt) {
  while (rt != nullptr) {
    if (const auto* t = dynamic_cast<const HttpTransport*>(rt)) return t->settings.tls;
    // A layer that holds its own TLS config answers directly, so the search stops there and inner
    // transports are not consulted.
    if (const auto* h = dynamic_cast<const TlsClientConfigHolder*>(rt)) return h->TLSClientConfig();
    const auto* w = dynamic_cast<const RoundTripperWrapper*>(rt);
    if (w == nullptr) break;
    rt = w->WrappedRoundTripper();
  }
  if (rt == nullptr) return std::shared_ptr<TlsClientConfig>();
  return base::InvalidArgument(fmt::format("unknown transport type: {}", typeid(*rt).name()));
}

// ---- requests

Url FormatURL(std::string_view scheme, std::string_view host, int port, std::string_view path) {
  Url u;
  u.scheme = std::string(scheme);
  u.host = JoinHostPort(host, std::to_string(port));
  u.path = std::string(path);
  return u;
}

// Sources are tried in order: X-Forwarded-For, X-Real-Ip, then the connection's remote address.
// Only the first can give more than one address.
std::vector<IP> SourceIPs(const Request& req) {
  std::vector<IP> out;
  std::string forwarded = req.header.Get("X-Forwarded-For");
  if (!forwarded.empty()) {
    std::string_view rest = forwarded;
    for (;;) {
      size_t comma = rest.find(',');
      // Entries that do not parse are skipped; if none parse, the search goes on to the next
      // source.
      if (auto ip = ParseIP(TrimSpace(rest.substr(0, comma)))) out.push_back(*ip);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    if (!out.empty()) return out;
  }
  std::string real = req.header.Get("X-Real-Ip");
  if (!real.empty()) {
    if (auto ip = ParseIP(real)) return {*ip};
  }
  if (auto split = SplitHostPort(req.remote_addr); split.ok()) {
    if (auto ip = ParseIP(split->first)) return {*ip};
  }
  // Handles a remote address written without a port.
  if (auto ip = ParseIP(req.remote_addr)) return {*ip};
  return {};
}

std::optional<IP> GetClientIP(const Request& req) {
  std::vector<IP> ips = SourceIPs(req);
  if (ips.empty()) return std::nullopt;
  // The first entry is the leftmost valid address in X-Forwarded-For when that header supplied the
  // list.
  return ips[0];
}

void AppendForwardedForHeader(Request& req) {
  auto split = SplitHostPort(req.remote_addr);
  // A remote address without a port leaves the header untouched.
  if (!split.ok()) return;
  std::string value = split->first;
  if (const auto* prior = req.header.Values("X-Forwarded-For"); prior && !prior->empty()) {
    std::string joined;
    // Several header lines are folded into one before the new address goes last: "a, b" and "c"
    // with remote d give "a, b, c, d".
    for (const std::string& v : *prior) joined += (joined.empty() ? "" : ", ") + v;
    value = joined + ", " + value;
  }
  req.header.Set("X-Forwarded-For", std::move(value));
}

Request CloneRequest(const Request& req) {
  Request out = req;  // the body is shared, the header copied
  out.header = CloneHeader(&req.header);
  return out;
}

Header CloneHeader(const Header* h) { return h ? *h : Header(); }

// Accepts "name", "name:port" or "scheme:name:port", so "https:web:443" fills all three fields.
// Four or more parts, an empty name or an unknown scheme give a blank result with no partly filled
// fields.
SchemeNamePort SplitSchemeNamePort(std::string_view id) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t colon = id.find(':', start);
    parts.push_back(id.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  SchemeNamePort r;
  switch (parts.size()) {
    case 1: r.name = parts[0]; break;
    case 2: r.name = parts[0]; r.port = parts[1]; break;
    case 3: r.scheme = parts[0]; r.name = parts[1]; r.port = parts[2]; break;
    default: return {};
  }
  // The empty string is listed because the one-part and two-part forms leave the scheme empty.
  static const sets::String* kValidSchemes = new sets::String(sets::NewString("http", "https", ""));
  if (r.name.empty() || !kValidSchemes->Has(r.scheme)) return {};
  r.valid = true;
  return r;
}

std::string CanonicalAddr(const Url& url) {
  std::string_view host = url.host;
  size_t colon = host.rfind(':');
  size_t bracket = host.rfind(']');
  // A colon counts as the port separator only after the closing bracket; in "[::1]" the last colon
  // belongs to the address, so the default port is still added.
  bool has_port = colon != std::string_view::npos && (bracket == std::string_view::npos || colon > bracket);
  if (has_port) return url.host;
  std::string port;
  if (url.scheme == "http") port = "80";
  if (url.scheme == "https") port = "443";
  return url.host + ":" + port;
}

}  // namespace unicorv::machinery::util::net
