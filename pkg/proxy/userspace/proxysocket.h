// The userspace proxier's proxy sockets: one listening TCP or bound UDP
// socket per service port, whose loop relays each client connection or
// datagram flow to an endpoint the load balancer picks.
//
// Thread safety: Close from any thread; ProxyLoop runs on one thread of its
// own until the service port stops. Relays: any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/status.h"
#include "pkg/api/types.h"
#include "pkg/proxy/types.h"
#include "pkg/proxy/userspace/loadbalancer.h"

namespace unicorv::pkg::proxy::userspace {

class ProxySocket;

// The relay threads a proxy loop starts (one per TCP connection, one per UDP
// flow), each with the descriptors it owns. A closed service port keeps its
// relays; End ends them all and returns once none runs, so that none
// outlives the proxier that started it (and the process's logger, which
// they write to).
class Relays {
 public:
  // Registers a relay owning `fds`; false once End has begun, and the
  // caller closes them.
  bool Begin(const std::vector<int>& fds);
  // Closes a relay's descriptors; its last step before its thread returns.
  void Finish(const std::vector<int>& fds);
  bool Ending();
  // Shuts every relay's descriptors down, which ends its copying, and waits
  // until every relay has finished.
  void End();

 private:
  base::Mutex mu_;
  base::CondVar done_;
  std::set<int> fds_ GUARDED_BY(mu_);
  int running_ GUARDED_BY(mu_) = 0;
  bool ending_ GUARDED_BY(mu_) = false;
};

struct Portal {
  std::string ip;
  int port = 0;
  bool is_external = false;
};

// One proxied service port.
struct ServiceInfo {
  std::chrono::milliseconds timeout{0};  // UDP flow idle time-out
  std::atomic<int> alive{1};
  Portal portal;
  std::string protocol;
  int proxy_port = 0;
  std::shared_ptr<ProxySocket> socket;
  int node_port = 0;
  api::LoadBalancerStatus load_balancer_status;
  std::string session_affinity_type = "None";
  int sticky_max_age_minutes = 180;
  std::vector<std::string> external_ips;
  // The proxier shares one among its service ports.
  std::shared_ptr<Relays> relays = std::make_shared<Relays>();

  // Requested when the port stops, so a loop's waits end with it.
  std::stop_source stopped;

  bool IsAlive() const { return alive.load() != 0; }
  void SetAlive(bool b) {
    alive.store(b ? 1 : 0);
    if (!b) stopped.request_stop();
  }
};

class ProxySocket {
 public:
  virtual ~ProxySocket() = default;
  // "ip:port" the socket is bound to.
  virtual std::string Addr() const = 0;
  virtual base::Status Close() = 0;
  // The port asked for when the socket was made (0: the kernel chose).
  virtual int ListenPort() const = 0;
  virtual void ProxyLoop(const ServicePortName& svc, std::shared_ptr<ServiceInfo> info, LoadBalancer* lb) = 0;
};

using ProxySocketFunc =
    std::function<base::Result<std::shared_ptr<ProxySocket>>(const std::string& protocol, const std::string& ip, int port)>;

// "TCP"/"UDP" in any case; `ip` empty: all addresses.
base::Result<std::shared_ptr<ProxySocket>> NewProxySocket(const std::string& protocol, const std::string& ip, int port);

// Connects to an endpoint with the dial schedule 250 ms, 500 ms, 1 s, 2 s;
// returns the connected descriptor.
base::Result<int> TryConnectEndpoints(const ServicePortName& svc, const std::string& client,
                                      const std::string& protocol, LoadBalancer* lb);

// Sets the soft and hard open-file limit; where the host refuses to raise
// the hard limit, the soft limit is raised to the hard one instead.
base::Status SetRLimit(uint64_t limit);

bool IsTooManyFDsError(const base::Status& s);
bool IsClosedError(const base::Status& s);

}  // namespace unicorv::pkg::proxy::userspace
