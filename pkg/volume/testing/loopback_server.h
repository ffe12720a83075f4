// An HTTP server of a test on a loopback port of its own, serving until it
// goes: the base of the fake storage services.
//
// Thread safety: the handler runs on the server's threads.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "base/http/http.h"

namespace unicorv::pkg::volume::testing {

class LoopbackServer {
 public:
  explicit LoopbackServer(base::http::Handler handler, base::http::ServerOptions options = {});
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::string Address() const { return base::http::LocalAddress(lfd_); }  // "127.0.0.1:port"
  std::string Url() const { return "http://" + Address(); }
  int Port() const;

 private:
  int lfd_ = -1;
  std::unique_ptr<base::http::Server> server_;
  std::thread thread_;
};

}  // namespace unicorv::pkg::volume::testing
