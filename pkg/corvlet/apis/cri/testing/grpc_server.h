// A gRPC server of the runtime interface on a unix socket over any
// RuntimeService and ImageManagerService, for tests that drive the remote
// clients end to end: each call is handed to the service, whose error text
// travels as the gRPC error's description (code Unknown).
#pragma once

#include <memory>
#include <string>

#include "base/status.h"
#include "pkg/corvlet/apis/cri/services.h"

namespace grpc {
class Server;
}  // namespace grpc

namespace unicorv::pkg::corvlet::apis::cri::testing {

class GrpcServer {
 public:
  // Listens on `socket_path`; the services must outlive the server.
  static base::Result<std::unique_ptr<GrpcServer>> Start(const std::string& socket_path, RuntimeService* runtime,
                                                         ImageManagerService* images);
  ~GrpcServer();

 private:
  struct Services;
  GrpcServer() = default;
  std::unique_ptr<Services> services_;
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace unicorv::pkg::corvlet::apis::cri::testing
