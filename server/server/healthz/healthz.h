// Health checks: "/healthz" answers the combined verdict of named checks
// ("ok", or 500 with one line per check and the reasons withheld), and
// "/healthz/<name>" the verdict of one check with its reason.
//
// Thread safety: the handlers run concurrently; checks must be safe to call
// from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/http/http.h"
#include "base/status.h"
#include "server/server/mux/pathrecorder.h"

namespace unicorv::server::server::healthz {

class HealthzChecker {
 public:
  virtual ~HealthzChecker() = default;
  virtual std::string Name() const = 0;
  // OK means healthy; `req` is the request being answered.
  virtual base::Status Check(const base::http::ServerRequest& req) const = 0;
};
using CheckerPtr = std::shared_ptr<const HealthzChecker>;

// "ping": always healthy.
CheckerPtr PingHealthz();
// A check from a name and a function.
CheckerPtr NamedCheck(std::string name, std::function<base::Status(const base::http::ServerRequest&)> check);

// Registers "/healthz" over all checks (ping alone when none is given), then
// "/healthz/<name>" for each check in order.
void InstallHandler(mux::PathRecorderMux& m, std::vector<CheckerPtr> checks);
void InstallHandler(base::http::Mux& m, std::vector<CheckerPtr> checks);
// InstallHandler on the process-wide router (base/http/default_mux.h), once
// per process: later calls do nothing, whatever checks they bring.
void DefaultHealthz(std::vector<CheckerPtr> checks = {});

// The two handlers, for muxes of other kinds.
base::http::Handler RootHandler(std::vector<CheckerPtr> checks);
base::http::Handler CheckHandler(CheckerPtr check);

}  // namespace unicorv::server::server::healthz
