// The API server's readiness test: an HTTPS GET of its health endpoint with
// the serving certificate as client certificate and the generated authority
// as the only trusted root.
#pragma once

#include <chrono>
#include <string>

#include "pkg/unicorv/certs.h"
#include "pkg/unicorv/supervisor.h"

namespace unicorv::pkg::unicorv {

struct HealthCheckTarget {
  std::string host = "localhost";  // also the name the server certificate must carry
  int port = 8443;
  std::string path = "/healthz";
  CertPaths certs;
  std::chrono::milliseconds timeout{5000};
};

// One request: ready only for status 200 with the body exactly "ok". Every
// failure is logged and answered false, so the caller simply polls again.
bool CheckHealth(const HealthCheckTarget& target);

HealthCheck HealthCheckFor(HealthCheckTarget target);

}  // namespace unicorv::pkg::unicorv
