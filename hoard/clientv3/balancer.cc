/*
 * Tracks which addresses are up and picks the one that calls use. Up and the action it returns
 * change the set and the pin under mu_, and Get reads the pin, waiting on cv_ if asked to. Until
 * Close, the pin is a member of up_ whenever up_ is not empty.
 */
#include "hoard/clientv3/balancer.h"

#include <memory>
#include <utility>

#include "hoard/clientv3/errors.h"

namespace unicorv::hoard::clientv3 {

std::string GetHost(const std::string& endpoint) {
  auto sep = endpoint.find("://");
  if (sep == std::string::npos || sep == 0) return endpoint;
  std::string authority = endpoint.substr(sep + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // A user name (and password) before the host is no part of the address.
  size_t at = authority.rfind('@');
  return at == std::string::npos ? authority : authority.substr(at + 1);
}

namespace {

std::map<std::string, std::string> Host2Ep(const std::vector<std::string>& endpoints) {
  std::map<std::string, std::string> m;
  for (const auto& ep : endpoints) m[GetHost(ep)] = ep;  // a later duplicate wins
  return m;
}

}  // namespace

Balancer::Balancer(const std::vector<std::string>& endpoints) {
  base::MutexLock lock(mu_);
  for (const auto& ep : endpoints) addrs_.push_back(GetHost(ep));
  host2ep_ = Host2Ep(endpoints);
}

std::function<void()> Balancer::Up(const std::string& addr) {
  base::MutexLock lock(mu_);
  if (closed_) return [] {};
  if (up_.empty()) {
    pinned_ = addr;
    cv_.NotifyAll();
  }
  up_.insert(addr);
  // Runs once: a transport lost twice over is still one loss.
  auto once = std::make_shared<bool>(false);
  // Holds a plain `this`, so it must not run after the balancer is destroyed.
  return [this, addr, once] {
    if (std::exchange(*once, true)) return;
    Down(addr);
  };
}

void Balancer::Down(const std::string& addr) {
  base::MutexLock lock(mu_);
  up_.erase(addr);
  // With nothing up the pin keeps the lost address until another comes up.
  if (!up_.empty() && pinned_ == addr) pinned_ = *up_.begin();
}

base::Result<std::string> Balancer::Get(const Context& ctx, bool wait) const {
  if (!wait) {
    base::MutexLock lock(mu_);
    if (closed_) return ErrConnClosing();
    if (up_.empty()) return ErrNoReadyAddress();
    return pinned_;
  }
  // Registered before mu_ is taken, because the callback locks mu_ itself. Notifying under the
  // lock keeps a wake-up from slipping in between the predicate test and the sleep.
  auto wake = ctx.OnDone([this] {
    base::MutexLock lock(mu_);
    cv_.NotifyAll();
  });
  base::MutexLock lock(mu_);
  cv_.Wait(lock, [&]() REQUIRES(mu_) { return closed_ || !up_.empty() || ctx.Done(); });
  if (closed_) return ErrConnClosing();
  // An address that is up wins over a context that has ended.
  if (up_.empty()) return ctx.Err();
  return pinned_;
}

void Balancer::WaitUp(const Context& ctx, std::chrono::milliseconds max_wait) {
  auto wake = ctx.OnDone([this] {
    base::MutexLock lock(mu_);
    cv_.NotifyAll();
  });
  base::MutexLock lock(mu_);
  cv_.WaitFor(lock, max_wait, [&]() REQUIRES(mu_) { return closed_ || !up_.empty() || ctx.Done(); });
}

void Balancer::Close() {
  base::MutexLock lock(mu_);
  if (closed_) return;
  // up_ is left as it is, so readers must test closed_ as well.
  closed_ = true;
  pinned_.clear();
  cv_.NotifyAll();
}

std::string Balancer::GetEndpoint(const std::string& host) const {
  base::MutexLock lock(mu_);
  auto it = host2ep_.find(host);
  return it == host2ep_.end() ? std::string() : it->second;
}

bool Balancer::UpdateAddrs(const std::vector<std::string>& endpoints) {
  auto m = Host2Ep(endpoints);
  base::MutexLock lock(mu_);
  // Maps are compared, so a mere reordering is no change and addrs_ keeps its old order.
  if (closed_ || m == host2ep_) return false;
  // up_ and pinned_ stay untouched; the pin moves only through Up, Down and Close.
  host2ep_ = std::move(m);
  addrs_.clear();
  for (const auto& ep : endpoints) addrs_.push_back(GetHost(ep));
  return true;
}

std::vector<std::string> Balancer::Addrs() const {
  base::MutexLock lock(mu_);
  return addrs_;
}

std::string Balancer::Pinned() const {
  base::MutexLock lock(mu_);
  return pinned_;
}

bool Balancer::AnyUp() const {
  base::MutexLock lock(mu_);
  return !closed_ && !up_.empty();
}

}  // namespace unicorv::hoard::clientv3
