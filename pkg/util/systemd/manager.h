// The service manager's Manager object over D-Bus. Each call opens its own
// private connection, so calls from many threads never share one and a
// job's wait reads only its own connection's messages; the library is told
// never to end the process when a connection drops.
//
// Thread safety: a Manager may be used from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "base/status.h"

namespace unicorv::pkg::util::systemd {

using Deadline = std::chrono::steady_clock::time_point;

// The manager's answers a caller acts on.
inline constexpr base::ErrorKind kErrUnitExists{base::Code::kAlreadyExists, "systemd: the unit already exists"};
inline constexpr base::ErrorKind kErrNoSuchUnit{base::Code::kNotFound, "systemd: no such unit"};

// A unit property of the kinds transient units here need: text, a flag,
// an unsigned number or a list of names.
struct Property {
  std::string name;
  std::variant<std::string, bool, uint64_t, std::vector<std::string>> value;
};

class Manager {
 public:
  virtual ~Manager() = default;
  virtual base::Status ResetFailedUnit(const std::string& name) = 0;
  // Each queues a job and waits for its result text ("done", "failed",
  // ...) until `deadline` or `stop`.
  virtual base::Result<std::string> RestartUnit(const std::string& name, const std::string& mode, Deadline deadline,
                                                std::stop_token stop) = 0;
  virtual base::Result<std::string> StopUnit(const std::string& name, const std::string& mode, Deadline deadline,
                                             std::stop_token stop) = 0;
  // A unit of that name already there fails with kErrUnitExists; stopping
  // a unit the manager does not know with kErrNoSuchUnit.
  virtual base::Result<std::string> StartTransientUnit(const std::string& name, const std::string& mode,
                                                       const std::vector<Property>& properties, Deadline deadline,
                                                       std::stop_token stop) = 0;
  // The leading number of the manager's version text ("252.38-1" → 252).
  virtual base::Result<int64_t> Version() = 0;
};

// `bus`: a D-Bus address; empty: the system bus, or the service manager's
// private socket when that fails and the process runs as root. One
// connection is made at once, so a missing manager fails here.
base::Result<std::shared_ptr<Manager>> Connect(const std::string& bus);

}  // namespace unicorv::pkg::util::systemd
