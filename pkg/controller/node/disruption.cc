// Zone states: judged from the Ready conditions of each zone's nodes at the
// end of every monitor pass; they set the rate of each zone's queue.
#include "base/log.h"
#include "pkg/controller/node/metrics.h"
#include "pkg/controller/node/node_controller.h"

namespace unicorv::pkg::controller::node {

// Returns the not-ready count with the state. A null condition, or a status other than "True",
// counts as not ready. An empty list gives zero and kNormal, since full disruption needs at least
// one node that is not ready.
std::pair<int, ZoneState> NodeController::ComputeZoneState(
    const std::vector<const v1::NodeCondition*>& conditions) const {
  int ready = 0, not_ready = 0;
  for (const auto* c : conditions) {
    if (c && c->Status == "True") {
      ++ready;
    } else {
      ++not_ready;
    }
  }
  if (ready == 0 && not_ready > 0) return {not_ready, ZoneState::kFullDisruption};
  // Partial disruption needs at least three nodes that are not ready, whatever the share. With a
  // threshold of 0.55, 3 of 5 (0.6) is partial, while 2 of 3 stays normal although its share is
  // higher.
  if (not_ready > 2 && static_cast<float>(not_ready) / static_cast<float>(not_ready + ready) >=
                           settings_.unhealthy_zone_threshold) {
    return {not_ready, ZoneState::kPartialDisruption};
  }
  return {not_ready, ZoneState::kNormal};
}

float NodeController::HealthyQPS(int) const { return settings_.eviction_qps; }

float NodeController::ReducedQPS(int size) const {
  // The comparison is strict: with a threshold of 50, a zone of 50 nodes gets rate 0 and one of 51
  // gets the secondary rate.
  if (static_cast<int32_t>(size) > settings_.large_cluster_threshold) return settings_.secondary_eviction_qps;
  return 0;
}

// Takes no lock itself, so the caller must hold evictor_mu_. The map keeps ownership of the
// returned queue.
RateLimitedTimedQueue* NodeController::ZoneQueue(std::map<std::string, std::unique_ptr<RateLimitedTimedQueue>>& m,
                                                 const std::string& zone) {
  // Made on first use, also for a zone that a relabelled node brought in.
  auto& q = m[zone];
  if (!q) q = std::make_unique<RateLimitedTimedQueue>(settings_.eviction_qps, clock_);
  return q.get();
}

void NodeController::SetLimiterInZone(const std::string& zone, int size, ZoneState state) {
  float qps;
  switch (state) {
    case ZoneState::kNormal:
      qps = settings_.eviction_qps;
      break;
    case ZoneState::kPartialDisruption:
      qps = ReducedQPS(size);
      break;
    case ZoneState::kFullDisruption:
      // A zone that is wholly down while others are not keeps the full eviction rate. The stop for
      // an outage of all zones is made in HandleDisruption, not here.
      qps = HealthyQPS(size);
      break;
    // kInitial and kNone leave the queue's rate as it is.
    default:
      return;
  }
  base::MutexLock l(evictor_mu_);
  ZoneQueue(ActiveQueues(), zone)->SwapLimiter(qps);
}

// Compares this pass with the states kept from the last one and takes one of four ways: still all
// down, newly all down, no longer all down, or zone by zone. With no zones at all, both flags stay
// true and it returns without touching a queue.
void NodeController::HandleDisruption(
    const std::map<std::string, std::vector<const v1::NodeCondition*>>& zone_conditions,
    const std::vector<v1::Node>& nodes) {
  const auto& m = Metrics();
  std::map<std::string, ZoneState> new_states;
  bool all_disrupted_now = true;
  for (const auto& [zone, conds] : zone_conditions) {
    m.zone_size->WithLabelValues({zone})->Set(static_cast<double>(conds.size()));
    auto [not_ready, state] = ComputeZoneState(conds);
    double size = static_cast<double>(conds.size());
    // The percentage of ready nodes: 4 nodes with 1 not ready give 75. An empty zone is given 100,
    // which also avoids dividing by zero.
    m.zone_health->WithLabelValues({zone})->Set(size == 0 ? 100 : (size - not_ready) * 100 / size);
    m.unhealthy_nodes->WithLabelValues({zone})->Set(not_ready);
    if (state != ZoneState::kFullDisruption) all_disrupted_now = false;
    new_states[zone] = state;
    if (!zone_states_.count(zone)) {
      base::LogError("Setting initial state for unseen zone: {}", zone);
      // ComputeZoneState does not return kInitial, so a new zone is sure to differ from its
      // computed state and gets its rate set in this pass. It also counts as not fully disrupted
      // before, so a new zone that is down during a total outage gets rate 0 too.
      zone_states_[zone] = ZoneState::kInitial;
    }
  }
  bool all_disrupted_before = true;
  for (auto it = zone_states_.begin(); it != zone_states_.end();) {
    if (!zone_conditions.count(it->first)) {
      m.zone_size->WithLabelValues({it->first})->Set(0);
      m.zone_health->WithLabelValues({it->first})->Set(100);
      m.unhealthy_nodes->WithLabelValues({it->first})->Set(0);
      // erase returns the next iterator; advancing the erased one would be invalid.
      it = zone_states_.erase(it);
      continue;
    }
    if (it->second != ZoneState::kFullDisruption) {
      all_disrupted_before = false;
      break;
    }
    ++it;
  }
  auto size_of = [&](const std::string& zone) {
    auto it = zone_conditions.find(zone);
    return it == zone_conditions.end() ? 0 : static_cast<int>(it->second.size());
  };
  auto new_state_of = [&](const std::string& zone) {
    auto it = new_states.find(zone);
    return it == new_states.end() ? ZoneState::kNone : it->second;
  };
  if (all_disrupted_now && all_disrupted_before) return;
  if (all_disrupted_now) {
    base::LogInfo("NodeController detected that all Nodes are not-Ready. Entering master disruption mode.");
    for (const auto& n : nodes) {
      // Undoes the work already queued, in whichever of the two modes is in use. Both calls lock
      // evictor_mu_ themselves, so the lock below is taken only after this loop.
      if (use_taint_based_evictions_) {
        if (auto [_, err] = MarkNodeAsHealthy(n); err) {
          base::LogError("Failed to remove taints from Node {}", n.ObjectMeta.Name);
        }
      } else {
        CancelPodEviction(n);
      }
    }
    {
      base::MutexLock l(evictor_mu_);
      for (const auto& [zone, state] : zone_states_) ZoneQueue(ActiveQueues(), zone)->SwapLimiter(0);
    }
    for (auto& [zone, state] : zone_states_) state = ZoneState::kFullDisruption;
    return;
  }
  if (all_disrupted_before) {
    base::LogInfo("NodeController detected that some Nodes are Ready. Exiting master disruption mode.");
    auto now = Now();
    for (const auto& n : nodes) {
      // Both times are set to the present, so that periods measured from them start again once the
      // outage ends. The subscript creates an entry for a node that has none.
      auto& d = node_status_map_[n.ObjectMeta.Name];
      d.probeTimestamp = now;
      d.readyTransitionTimestamp = now;
    }
    for (auto& [zone, state] : zone_states_) {
      auto next = new_state_of(zone);
      // Set even when the state has not changed: a zone that is still fully disrupted was left at
      // rate 0 by the total outage, and comparing states alone would keep it there.
      SetLimiterInZone(zone, size_of(zone), next);
      state = next;
    }
    return;
  }
  for (auto& [zone, state] : zone_states_) {
    auto next = new_state_of(zone);
    if (next == state) continue;
    base::LogInfo("NodeController detected that zone {} is now in state {}.", zone, ZoneStateName(next));
    SetLimiterInZone(zone, size_of(zone), next);
    state = next;
  }
}

}  // namespace unicorv::pkg::controller::node
