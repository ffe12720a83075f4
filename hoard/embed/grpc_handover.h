// TLS client connections whose first request is a gRPC call, given whole to
// the gRPC server as plain connections in the clear are: the HTTP server
// decrypts (its handshake checks client certificates as for every
// connection), and the decrypted bytes are copied both ways, on the
// process's event loops, between the client and a socket pair whose other
// end the gRPC server serves. Such a connection is gRPC's for its life; one
// whose first request is anything else stays the HTTP server's, split
// request by request. A client that offers "grpc-exp" by ALPN (the RPC
// library's own) is taken right after its handshake: it sends its first
// call only once it has the server's settings.
//
// A taken connection with no open stream for the idle limit is closed.
//
// Thread safety: all of it may be called from any thread; OpenStreams is
// not thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/http/handover.h"
#include "base/mutex.h"

namespace unicorv::hoard::embed {

// Whose an "h2" connection is by its first decrypted bytes: gRPC's when its
// first request names gRPC in its Content-Type, or when none came before
// the wait passed (a gRPC channel connecting ahead of its first call).
base::http::FirstBytes DecideFirstRequest(std::string_view head, bool last);

// The streams open on an HTTP/2 connection, told from the frame headers
// going each way: one opens with the client's HEADERS on a new stream and is
// over once the server ended it or either side reset it.
class OpenStreams {
 public:
  // Bytes as they pass, in order; the client's begin with its preface.
  void FromClient(std::string_view bytes) { Feed(client_, bytes, true); }
  void FromServer(std::string_view bytes) { Feed(server_, bytes, false); }
  size_t Open() const { return open_.size(); }

 private:
  struct Frames {
    size_t skip = 0;     // of the current payload (or the preface) still to pass
    std::string header;  // of the next frame, as far as it came
  };
  void Feed(Frames& f, std::string_view bytes, bool from_client);
  void Frame(const std::string& header, bool from_client);

  Frames client_{24, {}}, server_;
  uint32_t last_opened_ = 0;
  std::set<uint32_t> open_;
};

class GRPCHandover {
 public:
  // `attach` gives the gRPC server one end of a fresh socket pair, which it
  // owns from then on. A taken connection with no open stream for `idle` is
  // closed (zero: never).
  explicit GRPCHandover(std::function<void(int fd)> attach, std::chrono::milliseconds idle = {});
  ~GRPCHandover();  // CloseAndWait
  GRPCHandover(const GRPCHandover&) = delete;
  GRPCHandover& operator=(const GRPCHandover&) = delete;

  // For the TLS server (base::http::WithHandover); valid while this lives.
  base::http::Handover Options();
  // Ends every connection taken and waits until each is dropped (and its
  // `on_close` ran); later ones are closed at once. Call it once the server
  // that hands them over has stopped.
  void CloseAndWait();

  class Pair;

 private:
  void Take(std::unique_ptr<base::http::HijackedConn> client);
  void Dropped();
  // Closes the connections idle past the limit, until CloseAndWait.
  void Sweep(std::stop_token stop);

  const std::function<void(int)> attach_;
  const std::chrono::milliseconds idle_;
  base::Mutex mu_;
  base::CondVar cv_;
  bool closing_ GUARDED_BY(mu_) = false;
  size_t live_ GUARDED_BY(mu_) = 0;
  std::vector<std::weak_ptr<Pair>> pairs_ GUARDED_BY(mu_);
  std::jthread sweeper_;  // last: it uses the rest
};

}  // namespace unicorv::hoard::embed
