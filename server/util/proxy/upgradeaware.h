// Forwards a request to one backend location: through a reverse proxy, or,
// when the client asks for a connection upgrade (the streaming protocols,
// WebSocket), by joining the client's connection to a backend connection
// byte for byte once the backend has agreed (101).
//
// Credentials of the client (Authorization, Impersonate-*) are never
// forwarded: the backend trusts the proxy, not the client's tokens.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <tuple>

#include "base/http/http.h"
#include "base/status.h"
#include "machinery/util/net/http.h"
#include "machinery/util/net/url.h"
#include "server/util/proxy/spdy_streams.h"

namespace unicorv::server::util::proxy {

// Reports a failure to the client; the user decides how it is written.
class ErrorResponder {
 public:
  virtual ~ErrorResponder() = default;
  virtual void Error(base::http::ResponseWriter& w, const base::Status& err) = 0;
  // One that outlives the handler call and writes what this one would to
  // the writer it is given, for an answer made later; null where there is
  // none (the upgrade then waits for the backend on the handler's thread).
  virtual std::shared_ptr<ErrorResponder> Keep() { return nullptr; }
};

// "scheme://host[:port]" and the rest of a URL.
struct Location {
  std::string scheme = "http";
  std::string host;      // host[:port]
  std::string path;      // "" or "/..."
  std::string raw_query;
  std::string String() const;
};

class UpgradeAwareHandler {
 public:
  UpgradeAwareHandler(Location location, std::shared_ptr<base::http::Client> client, ErrorResponder& responder);

  bool upgrade_required = false;  // a plain request is refused (400)
  // Wrap the round trip: forwarding headers, links in redirects pointing
  // back through the proxy path, cross-origin headers removed.
  bool wrap_transport = true;
  int64_t max_bytes_per_sec = 0;  // each direction of a joined connection; 0: no limit
  // A backend's refusal of an upgrade is passed back with at most this much body.
  size_t max_refusal_bytes = 1 << 20;
  // The longest wait for the backend's next bytes of its answer to an
  // upgrade (each redirect's too); past it the client gets the
  // responder's error.
  std::chrono::milliseconds upgrade_answer_timeout{30000};
  // The longest wait for the header of the backend's answer to a request
  // passed on (0: none); past it the client gets 504.
  std::chrono::milliseconds answer_head_timeout{30000};
  // HTML answers (plain or gzip) up to this size, also after unpacking, get
  // their links rewritten; larger ones pass unchanged.
  size_t max_rewrite_bytes = 16 << 20;
  // The proxy path links into the backend are put under; "": the request
  // path less the location path.
  std::string path_prepend;
  // Forward the location's query (the caller merged the client's into it)
  // in place of the client's.
  bool use_location_query = false;
  // Follow the backend's 302 answers to an upgrade (a node agent sends its
  // streaming requests on to a one-use URL) rather than pass them back;
  // only while the process gate "StreamingProxyRedirects" is on.
  bool intercept_redirects = false;
  // The proxy's own credential for the backend ("Authorization: Bearer").
  std::string bearer_token;
  // When set, a joined SPDY/3.1 session's streams are counted against it
  // for `user` (spdy_streams.h).
  std::shared_ptr<SpdyStreamBudget> stream_budget;
  std::string user;
  // Sent as kRelayedForHeader (relayed_for.h), to a node agent; empty: none.
  std::string relayed_for;

  void Serve(base::http::ServerRequest& r, base::http::ResponseWriter& w);

 private:
  // True when the request asked for an upgrade (and so was handled).
  bool TryUpgrade(base::http::ServerRequest& r, base::http::ResponseWriter& w);
  // The upgrade answered later: the backend's connect and TLS handshake,
  // its answer head (each redirect's too) and a refusal's body are waited
  // for on the loops, the joined connections copied there. False, nothing
  // done, where it cannot be.
  bool UpgradeLater(base::http::ServerRequest& r, base::http::ResponseWriter& w);
  void Forward(base::http::ServerRequest& r, base::http::ResponseWriter& w);
  std::string BackendRequest(const base::http::ServerRequest& r) const;
  // The backend connection after the last redirect, and every byte read
  // from it so far (the answer head, perhaps more).
  base::Result<std::pair<std::unique_ptr<base::http::HijackedConn>, std::string>> DialFollowingRedirects(
      const base::http::ServerRequest& r);
  // The first hop of a request whose redirects are followed.
  std::tuple<machinery::util::net::Url, machinery::util::net::Header, std::shared_ptr<const std::string>>
  RedirectStart(const base::http::ServerRequest& r) const;

  Location location_;
  std::shared_ptr<base::http::Client> client_;
  ErrorResponder& responder_;
};

// The request header cleaned for a backend: hop-by-hop fields (and those
// Connection names), the client's credentials and its own kRelayedForHeader
// out, and with the client's address appended to X-Forwarded-For.
base::http::bh::fields BackendHeader(const base::http::ServerRequest& r, bool keep_upgrade);

// The X-Forwarded-For a backend gets: the client's own, joined, then its address.
std::string ForwardedFor(const base::http::ServerRequest& r);

// Whether "Connection" holds the token upgrade.
bool IsUpgradeRequest(const base::http::ServerRequest& r);

}  // namespace unicorv::server::util::proxy
