// Health probing of peers: every 4 s a GET of one of the member's
// "/raft/probing" URLs (the same URL while it answers, the next after a
// failure; an answer that does not come within the interval, or a second at
// the least, is a failure), with a smoothed round-trip time and the clock difference; a
// monitor logs an unreachable peer every 5 s (a healthy one is looked at every
// 30 s) and a clock difference above 1 s.
//
// Thread safety: every operation may be called from any thread.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/http/http.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace unicorv::hoard::rafthttp {

// A probe answer's "Now": "2006-01-02T15:04:05[.fraction](Z|+hh:mm|-hh:mm)";
// none when malformed or too far from 1970 to compare with this clock.
std::optional<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s);

// The probing path's answer: {"OK":true,"Now":"<RFC 3339 time>"} and a newline.
base::http::Handler NewHealthHandler();

struct ProbeStatus {
  bool healthy = false;
  std::string last_error;
  std::chrono::nanoseconds clock_diff{0};
  std::chrono::nanoseconds srtt{0};
};

// One look of the monitor at a peer's probe status: warns of an unreachable
// peer and of a clock difference above 1 s, records the round-trip time, and
// returns the wait before the next look (5 s unhealthy, 30 s healthy).
std::chrono::seconds CheckProbeStatus(const std::string& id, const ProbeStatus& s);

class Prober {
 public:
  // `client` outlives the prober.
  Prober(base::http::Client* client, std::chrono::milliseconds interval = std::chrono::seconds(4));
  ~Prober();  // RemoveAll()

  // Starts probing `id` (its ID text) at `urls` and its monitor.
  void AddPeer(const std::string& id, std::vector<std::string> urls);
  void Remove(const std::string& id);
  void RemoveAll();
  // None when `id` is not probed.
  std::optional<ProbeStatus> Status(const std::string& id);

 private:
  struct Target;
  void Probe(Target& t, std::stop_token stop);
  static void MonitorProbingStatus(Target& t, std::stop_token stop);

  base::http::Client* const client_;
  const std::chrono::milliseconds interval_;
  base::Mutex mu_;
  std::map<std::string, std::unique_ptr<Target>> targets_ GUARDED_BY(mu_);
};

// Probes `id` at `urls` with its monitor (added again by an update of its
// URLs); a peer the prober keeps no status for is logged and goes unmonitored.
void AddPeerToProber(Prober& p, const std::string& id, const std::vector<std::string>& urls);

}  // namespace unicorv::hoard::rafthttp
