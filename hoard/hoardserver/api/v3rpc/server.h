// The version-3 gRPC server over one store server: the KV, Watch, Lease,
// Cluster, Auth and Maintenance services, the capability and leader checks run
// before every call, and the leader monitor that cancels leader-requiring
// streams once the member has had no leader for three election timeouts.
//
// Thread safety: Start and Stop from one thread; the services run on gRPC's
// threads.
#pragma once

#include <memory>
#include <string>

#include <grpcpp/security/server_credentials.h>

#include "base/clock/clock.h"
#include "base/status.h"
#include "hoard/hoardserver/api/v3rpc/v3server.h"

namespace grpc {
class Server;
class ServerBuilder;
}

namespace unicorv::hoard::hoardserver::api::v3rpc {

class Server {
 public:
  // REQUIRES: s (and the clock) outlive this server. The watch progress
  // ticks run on `clock` (null: the real one).
  explicit Server(V3Server* s, base::clock::Clock* clock = nullptr);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on address ("127.0.0.1:0" picks a port) with the credentials
  // (insecure when null) and serves; answers the bound port.
  base::Result<int> Start(const std::string& address,
                          std::shared_ptr<grpc::ServerCredentials> creds = nullptr);
  // Registers the services on a gRPC server that the caller builds and serves
  // (the store's one client port), installs the builder's interceptors (the
  // call and byte counters of metrics.h; they replace any set before) and
  // starts the leader monitor. Use instead of Start; this object must outlive
  // the caller's gRPC server.
  void RegisterOn(grpc::ServerBuilder& builder);
  // Cancels running calls and stops serving. Idempotent.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace unicorv::hoard::hoardserver::api::v3rpc
