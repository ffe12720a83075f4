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
// Thread safety: all of it may be called from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "base/http/handover.h"
#include "base/mutex.h"

namespace unicorv::hoard::embed {

// Whose an "h2" connection is by its first decrypted bytes: gRPC's when its
// first request names gRPC in its Content-Type, or when none came before
// the wait passed (a gRPC channel connecting ahead of its first call).
base::http::FirstBytes DecideFirstRequest(std::string_view head, bool last);

class GRPCHandover {
 public:
  // `attach` gives the gRPC server one end of a fresh socket pair, which it
  // owns from then on.
  explicit GRPCHandover(std::function<void(int fd)> attach);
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

  const std::function<void(int)> attach_;
  base::Mutex mu_;
  base::CondVar cv_;
  bool closing_ GUARDED_BY(mu_) = false;
  size_t live_ GUARDED_BY(mu_) = 0;
  std::vector<std::weak_ptr<Pair>> pairs_ GUARDED_BY(mu_);
};

}  // namespace unicorv::hoard::embed
