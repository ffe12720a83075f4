// Balancer: which of the client's endpoints its calls go to. Transports to
// the endpoints report themselves up (ready) and down; the balancer pins one
// address that is up and keeps the pin on an address that is up while any
// is. Fail-fast picks fail at once while nothing is up; waiting picks wait
// for the next address to come up. Close wakes every waiter.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/status.h"
#include "hoard/clientv3/context.h"

namespace unicorv::hoard::clientv3 {

inline constexpr base::ErrorKind kErrNoReadyAddress{base::Code::kUnavailable, "there is no address available"};
inline const base::Status& ErrNoReadyAddress() { return base::Sentinel<kErrNoReadyAddress>(); }

// The address of an endpoint: the host:port of a URL ("http://h:p" and
// "http://user@h:p" give "h:p"), or the endpoint itself when it is no URL.
std::string GetHost(const std::string& endpoint);

class Balancer {
 public:
  explicit Balancer(const std::vector<std::string>& endpoints);

  // `addr`'s transport is ready. Answers the action to run once when it is
  // lost again.
  std::function<void()> Up(const std::string& addr);
  // The pinned address. Fail-fast (`wait` false): ErrNoReadyAddress while
  // nothing is up. Waiting: until an address is up, `ctx` ends (its error)
  // or the balancer closes. ErrConnClosing once closed.
  base::Result<std::string> Get(const Context& ctx, bool wait) const;
  // Waits until an address is up, the balancer closes, `ctx` ends or
  // `max_wait` passes.
  void WaitUp(const Context& ctx, std::chrono::milliseconds max_wait);
  void Close();

  // The endpoint recorded for `host`, or empty.
  std::string GetEndpoint(const std::string& host) const;
  // Takes a new endpoint list; true when it differs from the current one.
  bool UpdateAddrs(const std::vector<std::string>& endpoints);

  std::vector<std::string> Addrs() const;
  // Empty before the first address came up and after Close; while nothing
  // is up it keeps the address lost last.
  std::string Pinned() const;
  bool AnyUp() const;

 private:
  void Down(const std::string& addr);

  mutable base::Mutex mu_;
  mutable base::CondVar cv_;  // an address came up, or the balancer closed
  std::vector<std::string> addrs_ GUARDED_BY(mu_);
  std::map<std::string, std::string> host2ep_ GUARDED_BY(mu_);
  std::set<std::string> up_ GUARDED_BY(mu_);
  std::string pinned_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace unicorv::hoard::clientv3
