/*
 * Listens on a loopback port the kernel picks and serves on a thread of its own; a failed set-up
 * aborts the process.
 */
#include "pkg/volume/testing/loopback_server.h"

#include <unistd.h>

#include <cstdlib>

namespace unicorv::pkg::volume::testing {

LoopbackServer::LoopbackServer(base::http::Handler handler, base::http::ServerOptions options) {
  auto fd = base::http::Listen("127.0.0.1:0");
  if (!fd.ok()) std::abort();
  lfd_ = *fd;
  auto s = base::http::Server::New(std::move(handler), std::move(options));
  if (!s.ok()) std::abort();
  server_ = std::move(*s);
  thread_ = std::thread([this] { (void)server_->Serve(lfd_); });
}

// Stops first so that Serve can return, joins, then closes the socket once no thread uses it.
LoopbackServer::~LoopbackServer() {
  (void)server_->Stop();
  thread_.join();
  ::close(lfd_);
}

int LoopbackServer::Port() const {
  std::string a = Address();
  return std::atoi(a.substr(a.rfind(':') + 1).c_str());
}

}  // namespace unicorv::pkg::volume::testing
