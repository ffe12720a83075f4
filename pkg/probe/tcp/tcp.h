// The TCP prober: "success" when a connection to host:port opens within the
// time-out (it is closed at once), else "failure" with the reason.
//
// Thread safety: stateless.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "pkg/probe/probe.h"

namespace unicorv::pkg::probe::tcp {

class TCPProber {
 public:
  virtual ~TCPProber() = default;
  virtual Outcome Probe(const std::string& host, int port, std::chrono::nanoseconds timeout) = 0;
};

std::unique_ptr<TCPProber> New();

// `address`: "host:port" ("[v6]:port").
Outcome DoTCPProbe(const std::string& address, std::chrono::nanoseconds timeout);

// host and port joined, a v6 host in brackets.
std::string JoinHostPort(const std::string& host, int port);

}  // namespace unicorv::pkg::probe::tcp
