// Running the store inside this process: StartHoard validates the embedding
// configuration, opens the client listeners, builds and starts the server,
// and serves every client port once the server is ready. One port carries
// both protocols: a connection that opens with the HTTP/2 client preface is
// handed to the gRPC server, any other to the HTTP/1 handler.
//
// A one-member store opens no peer listener: there is no peer to talk to.
//
// Thread safety: Close may be called from any thread, once.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/status.h"
#include "hoard/embed/config.h"
#include "hoard/hoardserver/server.h"

namespace grpc {
class Server;
}

namespace unicorv::hoard::embed {

class Hoard {
 public:
  ~Hoard();
  hoardserver::HoardServer& Server() { return *server_; }
  const Config& Cfg() const { return cfg_; }
  // "host:port" actually bound by each client listener, in URL order.
  std::vector<std::string> ClientAddrs() const;
  // Stops serving and the server; waits for both.
  void Close();

 private:
  friend base::Result<std::unique_ptr<Hoard>> StartHoard(const Config& cfg, Services services);
  struct Listener {
    int fd = -1;
    std::string addr;
  };
  void Serve(std::stop_token stop, Listener* l);
  void HandOff(int fd);

  Config cfg_;
  Services services_;
  std::vector<Listener> clients_;
  std::unique_ptr<hoardserver::HoardServer> server_;
  std::unique_ptr<grpc::Server> grpc_;
  std::vector<std::jthread> serving_;
  bool closed_ = false;
};

base::Result<std::unique_ptr<Hoard>> StartHoard(const Config& cfg, Services services = {});

}  // namespace unicorv::hoard::embed
