// The runtime interface's two gRPC services over the Docker service, on a
// unix socket of mode 0600 (its directory made 0700 when missing). Each
// call's deadline and cancellation go down to the engine calls it makes.
// The server installs no signal handler and never ends the process: its
// owner stops it.
//
// Thread safety: Start and Stop from the owner's thread; calls are served
// on gRPC's threads.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "base/status.h"
#include "pkg/corvlet/devedaruza/docker_service.h"

namespace grpc {
class Server;
class Service;
}  // namespace grpc

namespace unicorv::pkg::corvlet::devedaruza {

class CallWatch;

// The node agent's default runtime endpoint.
inline constexpr char kDefaultRuntimeEndpoint[] = "unix:///var/run/devedaruza.sock";

class DockerServer {
 public:
  // `service` must outlive the server.
  DockerServer(std::string endpoint, DockerService* service);
  ~DockerServer();  // stops

  // Binds and serves; fails with "failed to listen on %q: %v".
  base::Status Start();
  // Stops at once: calls in flight are cancelled. Idempotent.
  void Stop();
  const std::string& socket_path() const { return path_; }

 private:
  std::string endpoint_;
  DockerService* service_;
  std::string path_;
  std::unique_ptr<CallWatch> watch_;
  std::unique_ptr<grpc::Service> runtime_, image_;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace unicorv::pkg::corvlet::devedaruza
