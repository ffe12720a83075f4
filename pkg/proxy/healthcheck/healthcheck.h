// Health endpoints of the service proxy: one listener per service that
// asks for local-only external traffic, answering whether this node has
// local endpoints of it (Server), and the proxy's own "/healthz"
// (HealthzServer), healthy while rule syncs complete in time. Both answer
// on their connections' event loops, with no handler thread.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "base/clock/clock.h"
#include "base/http/http.h"
#include "base/status.h"

namespace unicorv::pkg::proxy::healthcheck {

struct ServiceName {
  std::string Namespace;
  std::string Name;
  std::string String() const { return Namespace + "/" + Name; }
  auto operator<=>(const ServiceName&) const = default;
};

class HealthzUpdater {
 public:
  virtual ~HealthzUpdater() = default;
  virtual void UpdateTimestamp() = 0;
};

// A warning event about a service's health check: (namespace, name, reason,
// message).
using ServiceEventFn =
    std::function<void(const ServiceName&, const std::string& reason, const std::string& message)>;

class Server {
 public:
  virtual ~Server() = default;
  virtual base::Status SyncServices(const std::map<ServiceName, uint16_t>& services) = 0;
  virtual base::Status SyncEndpoints(const std::map<ServiceName, int>& endpoints) = 0;
};

// Listens on ":port" for every wanted service (in the calling thread's
// network namespace).
std::unique_ptr<Server> NewServer(std::string hostname, ServiceEventFn recorder);

// The answer body of one service's check.
std::string ServiceBody(const ServiceName& name, int local_endpoints);

class HealthzServer final : public HealthzUpdater {
 public:
  HealthzServer(std::string addr, base::clock::Duration health_timeout,
                base::clock::Clock& clk = base::clock::RealClock::Get());
  ~HealthzServer() override;
  // Starts serving and returns; a listen failure is logged.
  void Run();
  void UpdateTimestamp() override;
  // The "/healthz" answer now: status and body.
  std::pair<int, std::string> Answer() const;
  const std::string& BoundAddress() const { return bound_; }

 private:
  const std::string addr_;
  const base::clock::Duration timeout_;
  base::clock::Clock& clock_;
  std::atomic<int64_t> last_updated_ns_{0};  // 0: never
  std::string bound_;
  std::unique_ptr<base::http::Server> server_;
  int fd_ = -1;
  std::thread serving_;
};

}  // namespace unicorv::pkg::proxy::healthcheck
