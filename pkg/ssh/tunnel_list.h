// The tunnels of every wanted node address: follows a changing address
// list (creating and closing tunnels in the background), checks each tunnel
// once a minute through a health-check URL reached over the tunnel itself,
// rebuilds a tunnel whose check fails, and picks the tunnel of each outgoing
// connection (the node's own, else one at random).
//
// Thread safety: every operation from any thread; one lock guards the
// entries and is never held during network work.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/clock/clock.h"
#include "base/mutex.h"
#include "base/status.h"
#include "pkg/ssh/tunnel.h"

namespace unicorv::pkg::ssh {

using TunnelCreator =
    std::function<base::Result<std::unique_ptr<Tunnel>>(const std::string& user, const std::string& key_file,
                                                        const std::string& host)>;

class SSHTunnelList {
 public:
  // `creator` null: SSH tunnels to port 22 that accept the host keys of
  // `known_hosts`. The health checks run every 60 s until `stop`.
  SSHTunnelList(std::string user, std::string key_file, std::string health_check_url,
                std::shared_ptr<const KnownHosts> known_hosts, std::stop_token stop, TunnelCreator creator = nullptr,
                base::clock::Clock& clock = base::clock::RealClock::Get());
  ~SSHTunnelList();

  // Starts a creation for every new address and closes the tunnels of
  // addresses no longer listed; returns at once.
  void Update(const std::vector<std::string>& addresses);
  // A connection to `address` ("host:port") through the tunnel of its host,
  // or of a random node when its host has none.
  base::Result<int> Dial(const std::string& network, const std::string& address);

  // The addresses with an open tunnel, in order; for checks and logs.
  std::vector<std::string> Addresses() const;

  // Threads started for creations, closes and checks not yet joined; for checks.
  size_t HeldWorkers();

  static constexpr std::chrono::seconds kHealthCheckPeriod{60};

 private:
  struct Entry {
    std::string address;
    std::shared_ptr<Tunnel> tunnel;
  };
  void Spawn(std::function<void(std::stop_token)> work);
  // The tunnel of `host`, else one at random; an error with no tunnel open.
  base::Result<std::shared_ptr<Tunnel>> PickTunnel(const std::string& host);
  void CreateAndAdd(const std::string& address);
  void RemoveAndReAdd(const Entry& e);
  void DelayedHealthCheck(Entry e, base::clock::Duration delay, std::stop_token stop);
  base::Status HealthCheck(const Entry& e);
  void HealthLoop(std::stop_token stop);

  const std::string user_, key_file_, health_check_url_;
  TunnelCreator creator_;
  base::clock::Clock& clock_;

  mutable base::Mutex mu_;
  std::vector<Entry> entries_ GUARDED_BY(mu_);
  std::set<std::string> adding_ GUARDED_BY(mu_);

  base::Mutex workers_mu_;
  struct Worker {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::vector<Worker> workers_ GUARDED_BY(workers_mu_);
  std::stop_source own_stop_;
  std::jthread health_;
};

}  // namespace unicorv::pkg::ssh
