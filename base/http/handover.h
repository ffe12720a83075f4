// HTTP/2 connections over TLS given away by their first bytes: once the
// handshake (client certificates checked as for every connection) chose
// "h2", what the client sends is read and decrypted until `decide` tells
// whose the connection is. One it takes goes, whole and for its life, to
// `take` as a taken-over connection, those bytes read first from it; the
// rest are served by the server's HTTP/2 as any other. For a port shared
// with a server of another HTTP/2 stack that wants whole connections.
//
// Thread safety: `decide` and `take` run on the connections' event loops,
// several at once, and must not block.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/http.h"

namespace unicorv::base::http {

enum class FirstBytes { kMore, kServe, kTake };

struct Handover {
  // The decrypted bytes so far (the client preface on); `last`: no more are
  // waited for (`wait` passed or `max_bytes` came), and kMore then serves. A
  // peer that ends before it is decided is closed.
  std::function<FirstBytes(std::string_view head, bool last)> decide;
  // The connection taken: a ReadyConn (base/http/ready.h) whose reads give
  // those bytes first. The server no longer reads, times out or closes it,
  // and its stop waits for this call; the `on_close` given to ServeConn
  // runs once the connection is dropped.
  std::function<void(std::unique_ptr<HijackedConn>)> take;
  std::chrono::milliseconds wait{1000};
  size_t max_bytes = 64 << 10;
  // A client that offers one of these by ALPN is taken at once after its
  // handshake, nothing read: a client that waits for the server's settings
  // before its first request would otherwise wait out `wait`.
  std::vector<std::string> take_offering;
};

// `h` with `o` for the TLS server it is given to (Server::New); it may wrap
// a WithHandlerPool or WithBodyPolicy handler.
Handler WithHandover(Handler h, Handover o);

namespace internal {
struct HandoverHandler {
  Handler h;
  std::shared_ptr<const Handover> handover;
  void operator()(ServerRequest& r, ResponseWriter& w) const { h(r, w); }
};
}  // namespace internal

}  // namespace unicorv::base::http
