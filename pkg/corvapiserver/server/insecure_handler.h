// The plain-HTTP listener of the API server: no TLS and no client
// authentication, so every caller is the superuser "system:unsecured" (in
// "system:masters") and no authorization step exists. Only a loopback bind
// address passes the options' check.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <thread>

#include "base/http/http.h"
#include "base/status.h"
#include "pkg/corvapiserver/options/options.h"
#include "server/authentication/authenticator/authenticator.h"
#include "server/server/config.h"

namespace unicorv::pkg::corvapiserver::server {

// Authenticates every request as "system:unsecured".
::unicorv::server::authentication::authenticator::RequestPtr InsecureSuperuser();

// Request context, request info, time-out, panic recovery, CORS, the
// superuser, in-flight limit (seats counted per user, as on the secure
// chain), audit; then `handler`.
base::http::Handler BuildInsecureHandlerChain(base::http::Handler handler, const ::unicorv::server::server::Config& c);

// A running plain-HTTP listener; stops on the stop signal or when it goes.
class InsecureServer {
 public:
  ~InsecureServer();
  const std::string& Address() const { return address_; }

  // Listens on the address and serves on a thread of its own until `stop`,
  // with the secure port's read and idle time-outs and `write_timeout` for
  // each write of an answer (0: none); bodies are read before the handler,
  // on the connections' loops.
  static base::Result<std::unique_ptr<InsecureServer>> NonBlockingRun(
      const options::InsecureServingInfo& info, base::http::Handler handler, std::stop_token stop,
      std::chrono::seconds write_timeout = std::chrono::seconds(0));

 private:
  InsecureServer() = default;
  std::unique_ptr<base::http::Server> server_;
  std::string address_;
  std::jthread serve_;
  std::unique_ptr<std::stop_callback<std::function<void()>>> relay_;
};

}  // namespace unicorv::pkg::corvapiserver::server
