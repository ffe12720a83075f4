// Running the store inside this process: StartHoard validates the embedding
// configuration, opens the peer and client listeners, builds and starts the
// server, and serves every listener.
//
// One client port carries every protocol. Each accepted connection is read
// ahead without consuming it:
// - plain listeners ("http", "unix"): the HTTP/2 client preface goes to the
//   gRPC server, an HTTP/1 request line to the HTTP mux;
// - TLS listeners ("https", "unixs"): every connection goes to the HTTP
//   server over TLS (its handshake verifies client certificates), which
//   splits HTTP/2 requests one by one: gRPC calls to the gRPC server, the
//   rest to the HTTP mux. With ClientGRPCHandover a connection that opens
//   with a gRPC call is handed to the gRPC server whole (grpc_handover.h).
//   A listener both plain and TLS reads ahead as a plain one and gives
//   everything else to the TLS server.
// The mux serves the embedding program's handlers, the JSON gateway under
// "/v3alpha/" and the version-2 client API (behind its cross-origin handler)
// under "/". Client listeners serve nothing before the server is ready.
// Peer listeners serve the peer handler.
//
// A client listener keeps at most (descriptor limit - 150) accepted
// connections open; when full, accepting waits for one to close.
//
// A base::Service, started by StartHoard. The stop cancels the gateway's
// calls, closes the peer listeners, then the client listeners, then stops
// the server, and waits for every serving thread.
//
// Thread safety: the service calls from any thread; the accessors from any
// thread after StartHoard returned.
#pragma once

#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/service.h"
#include "base/mutex.h"
#include "base/status.h"
#include "hoard/embed/config.h"
#include "hoard/hoardserver/server.h"
#include "hoard/pkg/transport/limit.h"

namespace grpc {
class ServerBuilder;
class Channel;
class Server;
}

namespace unicorv::hoard::embed {

class Hoard final : public base::Service {
 public:
  ~Hoard() override;
  hoardserver::HoardServer& Server() { return *server_; }
  // The configuration the store runs with (automatic certificates filled in).
  const Config& Cfg() const { return cfg_; }
  // Address bound by each client listener ("host:port", or the socket
  // name), in URL order.
  std::vector<std::string> ClientAddrs() const;
  // The same for the peer listeners.
  std::vector<std::string> PeerAddrs() const;
  // The final errors of serving threads that ended, oldest first.
  std::vector<base::Status> Err() const;
  // Whether the client port's gRPC server has been built (by the first
  // connection or call that needed it).
  bool GRPCServerBuilt();

 protected:
  base::Status OnStart() override;
  base::Status OnStop() override;

 private:
  friend base::Result<std::unique_ptr<Hoard>> StartHoard(const Config& cfg, Services services);
  struct Peer;
  struct ServeCtx;
  class Conns;

  Hoard();
  base::Status StartPeerListeners();
  base::Status StartClientListeners();
  base::Status Serve();
  // Serves the peer handler on one peer listener, on the server's event
  // loops; the end of its serving goes to the error queue.
  base::Status ServePeerHTTP(Peer& peer, const base::http::Handler& handler);
  base::http::ServerOptions ClientHTTPOptions() const;
  void ServeClients(std::stop_token stop, ServeCtx* ctx);
  void Dispatch(ServeCtx* ctx, pkg::transport::LimitListener::Conn conn, std::stop_token stop);
  void PutErr(base::Status st);

  Config cfg_;
  Services services_;
  std::vector<std::unique_ptr<Peer>> peers_;
  std::vector<std::unique_ptr<ServeCtx>> sctxs_;  // in URL order
  std::unique_ptr<hoardserver::HoardServer> server_;
  // The one gRPC server of the client listeners, built by the first
  // connection or call that needs it (most of the process's own calls
  // never do); null once the stop began.
  grpc::Server* GRPCServer();
  base::Mutex grpc_mu_;
  std::unique_ptr<grpc::Server> grpc_ GUARDED_BY(grpc_mu_);
  bool grpc_closed_ GUARDED_BY(grpc_mu_) = false;
  // Holds the services, registered as the listeners start, until then.
  std::unique_ptr<grpc::ServerBuilder> grpc_builder_ GUARDED_BY(grpc_mu_);
  // The channel gRPC requests are relayed over, made when there is none.
  std::shared_ptr<grpc::Channel> RelayChannel();
  base::Mutex relay_mu_;
  std::shared_ptr<grpc::Channel> relay_ GUARDED_BY(relay_mu_);
  // The channel last found unreachable, kept until the next one is: a
  // relayed call that still holds it then never drops its last holder on
  // the RPC library's own thread (which would free the library's queue
  // under itself).
  std::shared_ptr<grpc::Channel> relay_broken_ GUARDED_BY(relay_mu_);
  std::unique_ptr<Conns> conns_;
  std::vector<std::jthread> serving_;

  mutable base::Mutex err_mu_;
  std::vector<base::Status> errc_ GUARDED_BY(err_mu_);
  size_t errc_cap_ = 0;
};

// Turns off, for the whole process, the lock-order graph that the system's
// build of gRPC's lock library keeps on every lock taken: one global lock
// behind every gRPC call, which halved a bare gRPC server's rate. StartHoard
// calls it; a program that serves gRPC without the store may call it first.
void StopLockOrderTracking();

base::Result<std::unique_ptr<Hoard>> StartHoard(const Config& cfg, Services services = {});

}  // namespace unicorv::hoard::embed
