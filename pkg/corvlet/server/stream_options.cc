/*
 * Turns the query of a streaming request into the options for its streams or forwarded ports, and
 * answers InvalidArgument when the query leaves nothing usable.
 */
#include <charconv>
#include <fmt/format.h>

#include "base/http/websocket.h"
#include "base/log.h"
#include "base/strings/text.h"
#include "base/strings/url.h"
#include "pkg/corvlet/server/host.h"

namespace unicorv::pkg::corvlet::server {

namespace {

base::strings::QueryValues Query(const base::http::ServerRequest& r) {
  base::strings::QueryValues q;
  (void)base::strings::ParseQuery(r.raw_query, q);
  return q;
}

// Only the first value counts and it must be exactly "1": "input=true" and "input=0&input=1" both
// read as off.
bool On(const base::strings::QueryValues& q, const char* name) {
  auto it = q.find(name);
  return it != q.end() && !it->second.empty() && it->second.front() == "1";
}

}  // namespace

base::Result<StreamOptions> NewStreamOptions(const base::http::ServerRequest& r) {
  auto q = Query(r);
  StreamOptions o{.Stdin = On(q, "input"), .Stdout = On(q, "output"), .Stderr = On(q, "error"), .TTY = On(q, "tty")};
  // This comes before the check for at least one stream, so a request with only tty and error set
  // is refused below.
  if (o.TTY && o.Stderr) {
    UNICORV_V(4)("Access to exec with tty and stderr is not supported, bypassing stderr");
    o.Stderr = false;
  }
  if (!o.Stdin && !o.Stdout && !o.Stderr) {
    return base::InvalidArgument("you must specify at least 1 of stdin, stdout, stderr");
  }
  return o;
}

base::Result<PortForwardOptions> NewPortForwardOptions(const base::http::ServerRequest& r) {
  PortForwardOptions o;
  // Other requests get an empty port list without their query being looked at.
  if (!base::http::IsWebSocketRequest(r)) return o;
  auto q = Query(r);
  auto it = q.find("port");
  if (it == q.end() || it->second.empty()) return base::InvalidArgument("query parameter \"port\" is required");
  for (const auto& value : it->second) {
    if (value.empty()) return base::InvalidArgument("query parameter \"port\" cannot be empty");
    for (auto piece : base::strings::Split(value, ',')) {
      uint16_t port = 0;
      auto [p, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), port);
      // The uint16_t target makes 65536 a range error, and the end pointer check refuses trailing
      // characters as in "80x". "port=80,443&port=8080" gives 80, 443, 8080 in that order, with
      // repeats kept.
      if (ec != std::errc() || p != piece.data() + piece.size() || piece.empty()) {
        return base::InvalidArgument(fmt::format("unable to parse \"{}\" as a port: invalid syntax", value));
      }
      if (port == 0) return base::InvalidArgument(fmt::format("port \"{}\" must be > 0", value));
      o.Ports.push_back(port);
    }
  }
  return o;
}

}  // namespace unicorv::pkg::corvlet::server
