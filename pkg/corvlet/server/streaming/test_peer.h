// Helpers for tests and benchmarks of the streaming protocols: the
// independent WebSocket client (ws_peer.py) run as a process, a typed SPDY
// stream opened, a stream read to its end.
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "machinery/util/httpstream/httpstream.h"

namespace unicorv::pkg::corvlet::server::streaming::testing {

namespace httpstream = ::unicorv::machinery::util::httpstream;

// ws_peer.py at `script` against `addr` ("host:port"): its JSON output and
// whether it ended well.
inline std::pair<std::string, bool> RunWsPeer(const std::string& script, const std::string& addr,
                                              const std::string& path, const std::string& protocol,
                                              const std::vector<std::string>& sends = {}) {
  std::string cmd = "python3 " + script + " " + addr.substr(0, addr.rfind(':')) + " " +
                    addr.substr(addr.rfind(':') + 1) + " '" + path + "' '" + protocol + "'";
  for (const auto& s : sends) cmd += " '" + s + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {"", false};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  return {out, ::pclose(p) == 0};
}

// A stream with the "streamType" `type` (and "port" when given); null when
// the peer refused it.
inline std::shared_ptr<httpstream::Stream> OpenStream(httpstream::Connection& c, const std::string& type,
                                                      const std::string& port = "") {
  httpstream::Header h;
  h.Set("streamType", type);
  if (!port.empty()) h.Set("port", port);
  auto s = c.CreateStream(h);
  return s.ok() ? *s : nullptr;
}

// What the peer sent until it ended the stream, reset it or the connection
// went.
inline std::string ReadToEnd(httpstream::Stream& s) {
  std::string out;
  char buf[64 << 10];
  for (;;) {
    auto n = s.Read(buf);
    if (!n.ok() || *n == 0) return out;
    out.append(buf, *n);
  }
}

}  // namespace unicorv::pkg::corvlet::server::streaming::testing
