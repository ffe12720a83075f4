/*
 * Keeps a connection per endpoint host plus a fallback, and tells the balancer which are ready.
 * New and Set dial through DialAll, then hand the result to Install, which swaps the watched set
 * under mu_. The Run thread arms state notifications on cq_ and passes each state it reads to
 * Observe, which reports it up or down. Pick asks the balancer for an address and looks up that
 * host's connection.
 */
#include "hoard/clientv3/endpoints.h"

#include <arpa/inet.h>

#include "base/clock/clock.h"
#include "hoard/clientv3/client.h"

namespace unicorv::hoard::clientv3 {

namespace {

// How often a watched channel is looked at even without a state change; it
// bounds how long a stop waits for the pending notifications.
constexpr std::chrono::milliseconds kWatchSlice{100};

// Checks only the part before the last colon, which must be a dotted-quad address: a host name
// gives false, and the port is not looked at.
bool IsIPv4HostPort(const std::string& hostport) {
  auto colon = hostport.rfind(':');
  if (colon == std::string::npos) return false;
  in_addr a;
  return inet_pton(AF_INET, hostport.substr(0, colon).c_str(), &a) == 1;
}

// One target for the whole list when every endpoint is a plain IPv4
// host:port (the channel connects to whichever answers); otherwise empty:
// the first endpoint's own target.
std::string ListTarget(const std::vector<std::string>& eps) {
  if (eps.size() < 2) return "";
  std::string joined;
  for (const auto& ep : eps) {
    ParsedEndpoint p = ParseEndpoint(ep);
    if (p.protocol != "tcp" || !IsIPv4HostPort(p.host)) return "";
    joined += (joined.empty() ? "" : ",") + p.host;
  }
  return "ipv4:" + joined;
}

}  // namespace

Conn::Conn(std::shared_ptr<grpc::Channel> ch)
    : channel(std::move(ch)),
      kv(pb::KV::NewStub(channel)),
      lease(pb::Lease::NewStub(channel)),
      watch(pb::Watch::NewStub(channel)),
      cluster(pb::Cluster::NewStub(channel)),
      maintenance(pb::Maintenance::NewStub(channel)),
      auth(pb::Auth::NewStub(channel)) {}

EndpointConns::EndpointConns(const std::vector<std::string>& endpoints, Dial dial)
    : dial_(std::move(dial)), balancer_(endpoints) {}

base::Result<std::unique_ptr<EndpointConns>> EndpointConns::New(const std::vector<std::string>& endpoints,
                                                                Dial dial) {
  if (endpoints.empty()) return ErrNoEndpoints();
  std::unique_ptr<EndpointConns> e(new EndpointConns(endpoints, std::move(dial)));
  std::shared_ptr<const Conn> fallback;
  UNICORV_ASSIGN_OR_RETURN(auto conns, e->DialAll(endpoints, &fallback));
  {
    base::MutexLock lock(e->mu_);
    e->Install(std::move(conns), std::move(fallback));
  }
  UNICORV_RETURN_IF_ERROR(e->Start());
  return e;
}

EndpointConns::~EndpointConns() { StopAndJoin(); }

// Changes no member, so a failed dial leaves the current set in place. Endpoints with the same
// host collapse into one, the later winning. mu_ is held only while collecting kept connections,
// not while dialling.
base::Result<std::map<std::string, std::shared_ptr<const Conn>>> EndpointConns::DialAll(
    const std::vector<std::string>& endpoints, std::shared_ptr<const Conn>* fallback) const {
  std::map<std::string, std::string> host2ep;
  for (const auto& ep : endpoints) host2ep[GetHost(ep)] = ep;
  std::map<std::string, std::shared_ptr<const Conn>> conns;
  {
    base::MutexLock lock(mu_);
    for (const auto& [host, w] : watched_) {
      // Kept endpoints keep their channel (and its open transport).
      if (auto it = host2ep.find(host); it != host2ep.end() && balancer_.GetEndpoint(host) == it->second) {
        conns[host] = w->conn;
      }
    }
  }
  for (const auto& [host, ep] : host2ep) {
    if (conns.count(host)) continue;
    UNICORV_ASSIGN_OR_RETURN(auto ch, dial_(ep, ""));
    conns[host] = std::make_shared<const Conn>(std::move(ch));
  }
  if (conns.size() == 1) {
    *fallback = conns.begin()->second;
    return conns;
  }
  // Transport security of the fallback follows the first endpoint.
  UNICORV_ASSIGN_OR_RETURN(auto ch, dial_(endpoints.front(), ListTarget(endpoints)));
  *fallback = std::make_shared<const Conn>(std::move(ch));
  return conns;
}

// Going from hosts A, B to B, C: A is dropped, B matches by its Conn pointer and leaves `conns`,
// and C, all that remains there, gets a new Watched. A redialled host is dropped and added afresh.
void EndpointConns::Install(std::map<std::string, std::shared_ptr<const Conn>> conns,
                            std::shared_ptr<const Conn> fallback) {
  for (auto it = watched_.begin(); it != watched_.end();) {
    auto keep = conns.find(it->first);
    if (keep != conns.end() && keep->second == it->second->conn) {
      conns.erase(keep);
      ++it;
      continue;
    }
    auto& w = *it->second;
    w.dropped = true;
    if (w.down) std::exchange(w.down, nullptr)();
    // The completion queue still holds a raw pointer to an armed entry, so retired_ keeps it alive
    // until that event has been taken off.
    if (w.armed) retired_.push_back(it->second);
    it = watched_.erase(it);
  }
  for (auto& [host, conn] : conns) {
    auto w = std::make_shared<Watched>();
    w->addr = host;
    w->conn = std::move(conn);
    watched_[host] = std::move(w);
  }
  fallback_ = std::move(fallback);
  // Dialling starts now, not at the first call.
  (void)fallback_->channel->GetState(true);
}

base::Status EndpointConns::Set(const std::vector<std::string>& endpoints) {
  if (endpoints.empty()) return ErrNoEndpoints();
  std::shared_ptr<const Conn> fallback;
  UNICORV_ASSIGN_OR_RETURN(auto conns, DialAll(endpoints, &fallback));
  base::MutexLock lock(mu_);
  // The balancer gets the new list before Install reports dropped endpoints down. When it returns
  // false, the connections just dialled are released and the watched set stays.
  if (!balancer_.UpdateAddrs(endpoints)) return base::OkStatus();
  Install(std::move(conns), std::move(fallback));
  return base::OkStatus();
}

std::shared_ptr<const Conn> EndpointConns::Pick() const {
  // A fail-fast pick: it never waits, the fallback stands in while nothing
  // is up.
  static const Context never_ends;
  auto addr = balancer_.Get(never_ends, false);
  base::MutexLock lock(mu_);
  if (addr.ok()) {
    // Set may have dropped this address since the balancer answered, as mu_ was not held then.
    auto it = watched_.find(*addr);
    if (it != watched_.end()) return it->second->conn;
  }
  return fallback_;
}

base::Status EndpointConns::OnStart() {
  watcher_ = std::jthread([this](std::stop_token stop) { Run(stop); });
  return base::OkStatus();
}

base::Status EndpointConns::OnStop() {
  // The watcher is joined before cq_ shuts down, because gRPC forbids adding a notification after
  // Shutdown.
  watcher_.request_stop();
  if (watcher_.joinable()) watcher_.join();
  balancer_.Close();
  // Pending notifications end at their deadlines, at most a slice away.
  cq_.Shutdown();
  void* tag;
  bool ok;
  // gRPC requires a queue to be drained before it is destroyed; after that no tag points into
  // retired_.
  while (cq_.Next(&tag, &ok)) {
  }
  base::MutexLock lock(mu_);
  retired_.clear();
  return base::OkStatus();
}

// `down` doubles as the record of having reported up, so a repeated READY does not call Up again;
// exchange empties it, so a loss is reported once.
void EndpointConns::Observe(Watched& w, grpc_connectivity_state s) {
  w.state = s;
  if (s == GRPC_CHANNEL_READY) {
    if (!w.down) w.down = balancer_.Up(w.addr);
  } else if (w.down) {
    std::exchange(w.down, nullptr)();
  }
}

void EndpointConns::Run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    const auto now = base::clock::RealClock::Get().Now();
    {
      base::MutexLock lock(mu_);
      for (auto& [host, w] : watched_) {
        if (w->armed) continue;
        // Asking for the state also asks an idle channel to connect.
        auto s = w->conn->channel->GetState(true);
        Observe(*w, s);
        w->armed = true;
        w->conn->channel->NotifyOnStateChange(s, now + kWatchSlice, &cq_, w.get());
      }
    }
    void* tag = nullptr;
    bool ok = false;
    // The bounded wait lets the loop notice a stop request and arm entries added by Set. `ok` is
    // not examined: a change and an expired deadline both lead to reading the state again.
    auto r = cq_.AsyncNext(&tag, &ok, now + kWatchSlice);
    if (r == grpc::CompletionQueue::SHUTDOWN) return;
    if (r != grpc::CompletionQueue::GOT_EVENT) continue;
    base::MutexLock lock(mu_);
    auto* w = static_cast<Watched*>(tag);
    w->armed = false;
    if (w->dropped) {
      // This frees the entry `w` points to, so nothing may use it afterwards.
      std::erase_if(retired_, [w](const auto& r) { return r.get() == w; });
    }
  }
}

}  // namespace unicorv::hoard::clientv3
