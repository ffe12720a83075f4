#include "pkg/probe/http/http.h"

#include <fmt/format.h>

#include <functional>
#include <optional>
#include <stop_token>
#include <string_view>

#include "base/clock/clock.h"
#include "base/log.h"
#include "base/strings/quote.h"
#include "base/strings/text.h"
#include "machinery/util/net/http.h"
#include "machinery/util/net/proxy_url.h"
#include "machinery/util/net/url.h"

namespace unicorv::pkg::probe::http {
namespace {

namespace net = ::unicorv::machinery::util::net;
constexpr int kMaxRedirects = 10;
// A body past this is not kept: an unreadable one, as far as the probe goes.
constexpr size_t kMaxBodyBytes = 64 << 20;

bool IsRedirect(int code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// Credentials the probe's author wrote for the probed host; a redirect
// elsewhere does not carry them.
bool IsSensitive(std::string_view name) {
  for (std::string_view s : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) {
    if (base::strings::EqualFold(name, s)) return true;
  }
  return false;
}

// Whether `dest` is the first request's host or one of its subdomains
// (host:port, default ports filled in, letter case ignored).
bool SameDomainOrSubdomain(const net::Url& initial, const net::Url& dest) {
  std::string parent = base::strings::ToLower(net::CanonicalAddr(initial));
  std::string sub = base::strings::ToLower(net::CanonicalAddr(dest));
  if (sub == parent) return true;
  return sub.size() > parent.size() && sub.ends_with(parent) && sub[sub.size() - parent.size() - 1] == '.';
}


class HttpProber : public HTTPProber {
 public:
  explicit HttpProber(base::http::TlsFiles tls)
      : tls_(std::move(tls)), proxy_(machinery::util::net::EnvironmentProxyForURL()) {}

  Outcome Probe(const std::string& url, const Header& headers, std::chrono::nanoseconds timeout) override {
    base::http::ClientOptions o;
    o.tls = tls_;
    o.proxy = proxy_;
    o.max_idle_per_host = 0;  // every probe opens and closes its own connection
    if (timeout > std::chrono::nanoseconds(0)) {
      o.dial_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout);
      if (o.dial_timeout.count() == 0) o.dial_timeout = std::chrono::milliseconds(1);
    }
    base::http::Client client(o);
    return DoHTTPProbe(url, headers, client, timeout);
  }

 private:
  const base::http::TlsFiles tls_;
  // The process environment's proxy, as every HTTP client of the agent:
  // NO_PROXY names and ranges, and loopback, go direct.
  const std::function<base::Result<std::string>(std::string_view url)> proxy_;
};

}  // namespace

std::string HeaderLogText(const Header& h) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, vs] : h) {
    if (!first) out += " ";
    first = false;
    bool secret = IsSensitive(k) || base::strings::EqualFold(k, "Proxy-Authorization");
    std::vector<std::string> shown = vs;
    if (secret) {
      for (auto& v : shown) v = "<redacted>";
    }
    out += k + ":[" + base::strings::Join(shown, " ") + "]";
  }
  return out + "]";
}

std::unique_ptr<HTTPProber> New() {
  base::http::TlsFiles tls;
  tls.insecure_skip_verify = true;
  return NewWithTLSConfig(tls);
}

std::unique_ptr<HTTPProber> NewWithTLSConfig(base::http::TlsFiles tls) {
  return std::make_unique<HttpProber>(std::move(tls));
}

Outcome DoHTTPProbe(const std::string& url, const Header& headers, base::http::Client& client,
                    std::chrono::nanoseconds timeout) {
  // One deadline for the whole chain of redirects.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  bool bounded = timeout > std::chrono::nanoseconds(0);
  std::string current = url;
  std::optional<net::Url> initial;
  // The "Host" entry goes with the first request and with each redirect to
  // a path on the same server (a location without scheme or host), so a
  // virtual host that redirects within itself is still the one asked.
  bool same_server = true;
  for (int hop = 0;; ++hop) {
    auto parsed = net::ParseUrl(current);
    if (!parsed.ok()) return {kFailure, parsed.status().message(), {}};
    if (!initial) initial = *parsed;
    const bool credentials = SameDomainOrSubdomain(*initial, *parsed);
    base::http::Request req{base::http::bh::verb::get, "/", 11};
    // Header names are blind to letter case: a "host" entry is the Host.
    const std::vector<std::string>* host = nullptr;
    for (const auto& [name, values] : headers) {
      if (base::strings::EqualFold(name, "Host")) {
        if (!host) host = &values;
        continue;
      }
      if (!credentials && IsSensitive(name)) continue;
      for (const auto& v : values) req.insert(name, v);
    }
    if (same_server && host && !host->empty() && !(*host)[0].empty()) {
      req.set(base::http::bh::field::host, (*host)[0]);
    }
    auto left = deadline - std::chrono::steady_clock::now();
    if (bounded && left <= std::chrono::nanoseconds(0)) left = std::chrono::nanoseconds(1);
    // The time-out ends the exchange wherever it is, the body's reading
    // included: the client's cancellation closes the connection.
    auto stop = std::make_shared<std::stop_source>();
    std::unique_ptr<base::clock::Timer> timer;
    if (bounded) timer = base::clock::RealClock::Get().AfterFunc(left, [stop] { stop->request_stop(); });
    struct Disarm {
      std::unique_ptr<base::clock::Timer>& t;
      ~Disarm() {
        if (t) t->Stop();
      }
    } disarm{timer};
    auto stream = client.Open(current, std::move(req), stop->get_token());
    if (!stream.ok()) {
      if (stop->stop_requested()) {
        return {kFailure, fmt::format("Get {}: time-out of {} exceeded", base::strings::Quote(url), DurationText(timeout)), {}};
      }
      return {kFailure, stream.status().message(), {}};
    }
    const base::http::Response& head = (*stream)->Head();
    int code = head.result_int();
    auto location = head[base::http::bh::field::location];
    if (IsRedirect(code) && !location.empty()) {
      if (hop + 1 > kMaxRedirects) {
        return {kFailure, fmt::format("Get {}: stopped after {} redirects", base::strings::Quote(current), kMaxRedirects), {}};
      }
      auto ref = net::ParseUrl(std::string(location));
      if (!ref.ok()) return {kFailure, ref.status().message(), {}};
      same_server = ref->scheme.empty() && ref->host.empty();
      current = net::ResolveReference(*parsed, *ref).String();
      continue;
    }
    // A body that cannot be read whole gives no verdict: the error goes
    // back with the failure.
    std::string body;
    for (;;) {
      auto chunk = (*stream)->Next();
      if (!chunk.ok()) {
        if (stop->stop_requested()) {
          return {kFailure, "",
                  base::DeadlineExceeded(fmt::format("Get {}: time-out of {} exceeded while reading the body", base::strings::Quote(url),
                                                     DurationText(timeout)))};
        }
        return {kFailure, "", chunk.status()};
      }
      if (chunk->empty()) break;
      if (body.size() + chunk->size() > kMaxBodyBytes) {
        return {kFailure, "",
                base::ResourceExhausted(fmt::format("Get {}: answer body larger than {} bytes", base::strings::Quote(url), kMaxBodyBytes))};
      }
      body += *chunk;
    }
    if (code >= 200 && code < 400) {
      UNICORV_V(4)("Probe succeeded for {}, Response: {}", url, code);
      return {kSuccess, std::move(body), {}};
    }
    UNICORV_V(4)("Probe failed for {} with request headers {}, response body: {}", url, HeaderLogText(headers), body);
    return {kFailure, fmt::format("HTTP probe failed with statuscode: {}", code), {}};
  }
}

}  // namespace unicorv::pkg::probe::http
