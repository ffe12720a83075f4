/*
 * Answers an HTTP request that asks for SPDY/3.1 and turns its connection into a stream
 * connection. The request headers are checked first, then the connection is taken from the HTTP
 * server, the 101 head is written to it by hand, and the connection is passed on with the stream
 * handler. Until the takeover a failure is answered over HTTP; after it, failures go to the
 * runtime error handler. Each failure returns null.
 */
#include "machinery/util/httpstream/spdy/upgrade.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "machinery/util/runtime/runtime.h"

namespace unicorv::machinery::util::httpstream::spdy {
namespace {

namespace bh = base::http::bh;

// Looks at the first field of that name; a missing one gives an empty string, which then fails the
// search.
std::string LowerFirst(const base::http::Request& req, bh::field f) {
  auto it = req.find(f);
  std::string v = it == req.end() ? "" : std::string(it->value());
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
  return v;
}

// The request's header names in canonical form, sorted, each once.
std::string HeaderNames(const base::http::Request& req) {
  std::set<std::string> names;
  for (const auto& f : req) names.insert(net::CanonicalHeaderKey(std::string(f.name_string())));
  std::string out = "[";
  for (const auto& n : names) out += (out.size() > 1 ? " " : "") + n;
  return out + "]";
}

}  // namespace

std::unique_ptr<Connection> SpdyResponseUpgrader::UpgradeResponse(base::http::ResponseWriter& w,
                                                                  const base::http::ServerRequest& r,
                                                                  const bh::fields& extra, NewStreamHandler handler) {
  // A substring search, because Connection may be a list: "keep-alive, Upgrade" passes.
  if (LowerFirst(r.msg, bh::field::connection).find("upgrade") == std::string::npos ||
      LowerFirst(r.msg, bh::field::upgrade).find("spdy/3.1") == std::string::npos) {
    (void)w.Send(base::http::PlainError(
        400, "unable to upgrade: missing upgrade headers in request: " + HeaderNames(r.msg)));
    return nullptr;
  }
  auto conn = w.Hijack();
  if (!conn.ok()) {
    // An error answer can be sent just while no response has begun.
    if (!w.Started()) (void)w.Send(base::http::PlainError(500, "unable to upgrade: unable to hijack response"));
    return nullptr;
  }
  std::string head = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: SPDY/3.1\r\n";
  for (const auto& f : extra) {
    head += std::string(f.name_string()) + ": " + std::string(f.value()) + "\r\n";
  }
  head += "\r\n";
  // The head must go out before the session exists, or SPDY frames could reach the peer ahead of
  // the 101.
  if (base::Status st = (*conn)->Write(head); !st.ok()) {
    runtime::HandleError(base::Unavailable("unable to upgrade: error hijacking response: " + st.message()));
    return nullptr;
  }
  // The taken-over connection hands out what the server had buffered past
  // the request first, so early stream frames are not lost.
  auto c = NewServerConnection(std::move(conn).value(), std::move(handler), limits_);
  if (!c.ok()) {
    runtime::HandleError(base::Unavailable("unable to upgrade: error creating SPDY server connection: " + c.status().message()));
    return nullptr;
  }
  return std::move(c).value();
}

}  // namespace unicorv::machinery::util::httpstream::spdy
