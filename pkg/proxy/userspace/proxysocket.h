// The userspace proxier's proxy sockets: one listening TCP or bound UDP
// socket per service port, whose loop relays each client connection or
// datagram flow to an endpoint the load balancer picks.
//
// Thread safety: Close from any thread; ProxyLoop runs on one thread of its
// own until the service port stops, and waits only for the next client:
// each connection's dial and copying run on the process's event loops, and
// each UDP flow's replies come through one thread for all flows (Relay).
// Relays: any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/shares.h"
#include "base/status.h"
#include "pkg/api/types.h"
#include "pkg/proxy/types.h"
#include "pkg/proxy/userspace/loadbalancer.h"

namespace unicorv::pkg::proxy::userspace {

class FlowPoller;
class ProxySocket;

// One relayed TCP connection or UDP flow. No thread of its own waits on
// either peer: a connection is driven from the process's event loops, a
// flow's replies come through the proxier's one flow poller.
class Relay {
 public:
  virtual ~Relay() = default;
  // Ends the relay: its descriptors close and it finishes (Relays::Finish)
  // before the call returns, unless it finished already. Any thread.
  virtual void Stop() = 0;
};

// The relays the proxy loops start (one per TCP connection, one per UDP
// flow) and their places, shared out by client address. A closed service
// port keeps its relays; End ends them all and returns once none runs, so
// that none outlives the proxier that started it (and the process's
// logger, which they write to).
//
// Places: at most `total` relays, a quarter of them for one client
// address (the clients of one pod or host come from one), a small room for
// addresses holding little (base::ShareBounds::Fair), and a reserve for
// the node's own addresses, from which the cluster's components reach
// their services. So a few addresses holding all they may still leave room
// for the node and for one more address's first connections.
//
// Buffers: the bytes a TCP relay has read from one peer and the other has
// not yet taken are shared out the same way, `buffer_bytes` in all: a peer
// that stops reading keeps its relay's buffer full, so without a bound a
// few addresses' stalled relays would hold 128 KiB each, 512 MiB at their
// places' bound. Thread-safe.
class Relays {
 public:
  static constexpr size_t kRelaysAtMost = 4096;
  static constexpr size_t kBufferBytesAtMost = 64 << 20;

  // `reserved`: whether a client address ("ip", no port) has the reserve;
  // none: no address has it.
  explicit Relays(size_t total = kRelaysAtMost, std::function<bool(std::string_view ip)> reserved = nullptr,
                  size_t buffer_bytes = kBufferBytesAtMost);
  ~Relays();

  // A place for a relay of `client` ("ip:port"); none (an empty charge)
  // when its address holds its share or the part of the whole it may use
  // is full.
  base::Shares::Charge Place(const std::string& client);
  // The charge a relay of `client` takes its buffers' bytes from (holding
  // nothing yet).
  base::Shares::Charge BufferRoom(const std::string& client);
  // The bytes the relays' buffers hold: all of them, and those of `ip`'s
  // relays ("ip", no port).
  size_t Buffered() const { return buffers_->held(); }
  size_t BufferedBy(std::string_view ip) const { return buffers_->held_by(ip); }
  // Registers a started relay; false once End has begun (the caller stops
  // it without Finish).
  bool Begin(const std::shared_ptr<Relay>& r);
  // A relay's last step: it is dropped from the set.
  void Finish(const Relay* r);
  bool Ending();
  // Stops every relay and waits until each has finished.
  void End();
  // Relays not yet finished (tests).
  size_t Running();
  // What `ip` ("ip", no port) holds (tests).
  size_t HeldBy(std::string_view ip) const { return shares_->held_by(ip); }
  // Watches the UDP flows' endpoint sockets; its thread ends with End.
  FlowPoller& Poller() { return *poller_; }

 private:
  base::ShareOwner Owner(const std::string& client) const;

  const std::shared_ptr<base::Shares> shares_;
  const std::shared_ptr<base::Shares> buffers_;
  const std::function<bool(std::string_view)> reserved_;
  const std::shared_ptr<FlowPoller> poller_;
  base::Mutex mu_;
  base::CondVar done_;
  std::map<const Relay*, std::shared_ptr<Relay>> running_ GUARDED_BY(mu_);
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
// returns the connected descriptor. Waits for each dial: the proxy loops
// dial on the event loops instead (DialEndpoints, tcp_relay.h).
base::Result<int> TryConnectEndpoints(const ServicePortName& svc, const std::string& client,
                                      const std::string& protocol, LoadBalancer* lb);

// Sets the soft and hard open-file limit; where the host refuses to raise
// the hard limit, the soft limit is raised to the hard one instead.
base::Status SetRLimit(uint64_t limit);

bool IsTooManyFDsError(const base::Status& s);
bool IsClosedError(const base::Status& s);

}  // namespace unicorv::pkg::proxy::userspace
