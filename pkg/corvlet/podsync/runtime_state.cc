/*
 * Stores health facts reported through separate setters and turns them into error lists when
 * asked. Setters overwrite under the writer lock and queries share the reader lock. Staleness is
 * worked out at query time, so the runtime can go down by time passing alone.
 */
#include "pkg/corvlet/podsync/runtime_state.h"

#include <fmt/format.h>

namespace unicorv::pkg::corvlet::podsync {

RuntimeState::RuntimeState(base::clock::Duration threshold, const base::clock::PassiveClock* clock)
    : threshold_(threshold), clock_(clock), network_error_(base::Unavailable("network state unknown")) {}

void RuntimeState::AddHealthCheck(std::string name, HealthCheck fn) {
  base::WriterLock l(mu_);
  checks_.emplace_back(std::move(name), std::move(fn));
}

void RuntimeState::SetRuntimeSync(base::clock::Time t) {
  base::WriterLock l(mu_);
  last_sync_ = t;
}

void RuntimeState::SetNetworkState(base::Status err) {
  base::WriterLock l(mu_);
  network_error_ = std::move(err);
}

void RuntimeState::SetInitError(base::Status err) {
  base::WriterLock l(mu_);
  init_error_ = std::move(err);
}

void RuntimeState::SetPodCIDR(std::string cidr) {
  base::WriterLock l(mu_);
  cidr_ = std::move(cidr);
}

std::string RuntimeState::PodCIDR() {
  base::ReaderLock l(mu_);
  return cidr_;
}

std::vector<std::string> RuntimeState::RuntimeErrors() {
  base::ReaderLock l(mu_);
  std::vector<std::string> out;
  if (!init_error_.ok()) out.push_back(init_error_.message());
  // The comparison is strict: with a threshold of 30s, a sync at 0s still counts at 29s but not at
  // 30s.
  if (!(last_sync_ + threshold_ > clock_->Now())) out.push_back("container runtime is down");
  for (const auto& [name, fn] : checks_) {
    // Checks run with mu_ held for reading, so a check must not call a setter of this object: it
    // would wait for the lock its own caller holds.
    auto [healthy, err] = fn();
    if (!healthy) out.push_back(fmt::format("{} is not healthy: {}", name, err.ok() ? "<nil>" : err.message()));
  }
  return out;
}

std::vector<std::string> RuntimeState::NetworkErrors() {
  base::ReaderLock l(mu_);
  if (network_error_.ok()) return {};
  return {network_error_.message()};
}

}  // namespace unicorv::pkg::corvlet::podsync
