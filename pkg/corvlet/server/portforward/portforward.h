// Serving one port-forward request: over SPDY, each forwarded connection is
// a pair of streams (data and error) that the client opens with a port
// header; over WebSocket, each port of the query has a data and an error
// channel.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock/clock.h"
#include "base/http/http.h"
#include "base/shares.h"
#include "base/status.h"
#include "pkg/corvlet/container/runtime.h"

namespace unicorv::pkg::corvlet::server::portforward {

inline constexpr char kPortForwardProtocolV1Name[] = "portforward.cvz.internal";
inline constexpr char kV4BinaryWebsocketProtocol[] = "v4.channel.cvz.internal";
inline constexpr char kV4Base64WebsocketProtocol[] = "v4.base64.channel.cvz.internal";

// The ports of a WebSocket request (over SPDY they come in stream headers).
struct V4Options {
  std::vector<int32_t> Ports;
};

// Empty options for a request that is no WebSocket upgrade; else the
// "port" query parameters (each a comma list of ports 1 to 65535).
base::Result<V4Options> NewV4Options(const base::http::ServerRequest& r);

// Copies between `stream` and the pod's port until either side ends.
class PortForwarder {
 public:
  virtual ~PortForwarder() = default;
  virtual base::Status PortForward(const std::string& pod, const std::string& uid, int32_t port,
                                   container::ReadWriteCloser& stream) = 0;
  // The pod's port as a connection, which a SPDY session on a loop copies
  // to on the loops; Unimplemented: PortForward on a thread.
  virtual base::Result<std::unique_ptr<base::http::HijackedConn>> DialPort(const std::string& /*pod*/,
                                                                           const std::string& /*uid*/,
                                                                           int32_t /*port*/) {
    return base::Unimplemented("dialling a port");
  }
  // Whether DialPort dials (else it answers Unimplemented): a WebSocket
  // session then dials its ports after its handler returned.
  virtual bool DialsPorts() const { return false; }
  // DialPort without waiting on the pod: true, and `done` gets what
  // DialPort would answer, once, either before this returns or later on a
  // loop (it must not wait); false: nothing was started, DialPort waits.
  using DialDone = std::function<void(base::Result<std::unique_ptr<base::http::HijackedConn>>)>;
  virtual bool DialPortLater(const std::string& /*pod*/, const std::string& /*uid*/, int32_t /*port*/,
                             DialDone /*done*/) {
    return false;
  }
};

// Forwarded connections one session holds at a time (SPDY stream pairs, or
// WebSocket ports): each holds a pod connection and buffers (and, without
// a loop or a forwarder that dials, a thread) while it forwards, so a pair past
// this is refused (its streams reset) and a WebSocket request naming more
// ports gets 400.
inline constexpr size_t kMaxStreamPairs = 128;

// Forwarded connections of many sessions at once (a runtime's streaming
// server holds one for all of them), so that many sessions cannot add up
// to a thread each past it either. Shared out by whom a session is for
// (its request's answer owner): one user holds at most an eighth, a quarter
// is kept for administrators and the cluster's own components (and for
// sessions of no one known, held to the whole alone), and the last part of
// what users share is for a user holding few (base::ShareBounds::Fair); so
// ten users' sessions, each within its share, leave one more its port.
// Thread-safe.
class ForwardBudget {
 public:
  explicit ForwardBudget(size_t limit);
  // A place of `owner`'s, given back when the token goes (which keeps the
  // budget); null when its share, or the part it may use, is taken.
  std::shared_ptr<void> Take(const base::ShareOwner& owner);
  size_t in_use() const { return shares_->held(); }
  size_t held_by(std::string_view owner) const { return shares_->held_by(owner); }

 private:
  const std::shared_ptr<base::Shares> shares_;
};
inline constexpr size_t kMaxForwardedConnections = 1024;

// How long a port's dial may wait for its turn (behind its owner's earlier
// dials, which a slow runtime may hold for its own time-out), and what the
// port is told then in place of the dial's answer: what the runtime's call
// gives at its time-out. No bound when `after` is zero. `clock`: the real
// one when null.
struct DialTurnDeadline {
  std::chrono::milliseconds after{0};
  base::Status error = base::DeadlineExceeded("context deadline exceeded");
  base::clock::Clock* clock = nullptr;
};

struct ServeOptions {
  std::chrono::milliseconds idle_timeout{std::chrono::hours(4)};
  std::chrono::milliseconds creation_timeout{std::chrono::seconds(30)};
  std::vector<std::string> protocols{kPortForwardProtocolV1Name};
  size_t max_stream_pairs = kMaxStreamPairs;
  std::shared_ptr<ForwardBudget> budget;  // null: no limit past the session's
  // The request's place (its user's stream slot), kept until the session
  // ended. With it, a session on its connection's loop holds no thread: the
  // handler returns once the session started (over SPDY, once upgraded).
  // Without it, the handler waits for the end, as what its caller holds on
  // its stack must outlive the session.
  std::shared_ptr<void> hold;
  DialTurnDeadline dial_turn;
};

// Answers everything itself; failures are logged. A session that goes on
// after the handler returned (see ServeOptions::hold) keeps `forwarder`.
void ServePortForward(base::http::ResponseWriter& w, base::http::ServerRequest& r,
                      std::shared_ptr<PortForwarder> forwarder, const std::string& pod, const std::string& uid,
                      const V4Options& opts, const ServeOptions& serve);

// A stream's "port" header as a port, or the error that refuses the stream.
base::Result<uint16_t> ParsePortHeader(const std::string& value);

}  // namespace unicorv::pkg::corvlet::server::portforward
