// The HTTP prober: does a GET of a URL, with the given headers and within
// the given time, answer a status from 200 to 399?
//
// Every probe opens a connection of its own and closes it (no keep-alive),
// through the environment's proxy (HTTP_PROXY, HTTPS_PROXY; NO_PROXY names
// and ranges, and loopback, go direct);
// the time-out covers connecting, redirects (at most 10 in a row, followed
// as GETs with the given headers, except that Authorization,
// Www-Authenticate and cookies go only to the first host and its
// subdomains) and reading the whole body (kept up to 64 MiB; a larger one
// counts as unreadable). Transport failures, a time-out included, are
// failures whose output gives the reason; only a body that cannot be read
// (cut short, too large, or still arriving at the time-out) is an error,
// which leaves the probe without a verdict.
//
// Thread safety: one prober serves any number of threads.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/http/http.h"
#include "pkg/probe/probe.h"

namespace unicorv::pkg::probe::http {

// Header name (as written, no case folding) to values; the Host entry, which
// replaces the URL's host, is found in any letter case.
using Header = std::map<std::string, std::vector<std::string>>;

class HTTPProber {
 public:
  virtual ~HTTPProber() = default;
  virtual Outcome Probe(const std::string& url, const Header& headers, std::chrono::nanoseconds timeout) = 0;
};

// Accepts any server certificate.
// The headers as log lines show them, map[Name:[v1 v2] Other:[v]] in name
// order; the values of credential headers (Authorization, Proxy-Authorization,
// cookies) stand as "<redacted>", so a probe's credentials never reach a log.
std::string HeaderLogText(const Header& h);

std::unique_ptr<HTTPProber> New();
std::unique_ptr<HTTPProber> NewWithTLSConfig(base::http::TlsFiles tls);

// One probe through `client`, which should neither pool nor outlive
// `timeout`; the prober's own use.
Outcome DoHTTPProbe(const std::string& url, const Header& headers, base::http::Client& client,
                    std::chrono::nanoseconds timeout);

}  // namespace unicorv::pkg::probe::http
