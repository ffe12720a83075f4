// The two rollout strategies.
#include <fmt/format.h>

#include "base/log.h"
#include "pkg/controller/deployment/deployment_controller.h"

namespace unicorv::pkg::controller::deployment {

namespace {

int32_t Replicas(const ReplicaSet& rs) { return rs.Spec.Replicas.value_or(1); }

}  // namespace

Error DeploymentController::RolloutRolling(Deployment* d, const std::vector<RSRef>& sets) {
  auto [rs, err] = GetAllReplicaSetsAndSyncRevision(d, sets, true);
  if (err) return err;
  auto all = rs.All();
  auto [scaled, rerr] = ReconcileNewReplicaSet(all, rs.new_rs, *d);
  if (rerr) return rerr;
  if (!scaled) ReconcileOldReplicaSets(all, FilterActiveReplicaSets(rs.old), rs.new_rs, *d);
  return SyncRolloutStatus(all, rs.new_rs, d);
}

std::pair<bool, Error> DeploymentController::ReconcileNewReplicaSet(const std::vector<RSRef>& all,
                                                                    const RSRef& new_rs, const Deployment& d) {
  int32_t want = util::DesiredReplicas(d);
  int32_t n = Replicas(*new_rs);
  if (n == want) return {false, {}};
  if (n > want) {
    auto [scaled, rs, err] = ScaleReplicaSetAndRecordEvent(new_rs, want, d);
    return {scaled, err};
  }
  auto target = util::NewRSNewReplicas(d, all, *new_rs);
  if (!target.ok()) return {false, Error(target.status())};
  auto [scaled, rs, err] = ScaleReplicaSetAndRecordEvent(new_rs, *target, d);
  return {scaled, err};
}

bool DeploymentController::ReconcileOldReplicaSets(const std::vector<RSRef>& all, std::vector<RSRef> old,
                                                   const RSRef& new_rs, const Deployment& d) {
  if (util::GetReplicaCountForReplicaSets(old) == 0) return false;
  int32_t all_count = util::GetReplicaCountForReplicaSets(all);
  UNICORV_V(4)("New replica set {}/{} has {} available pods.", new_rs->ObjectMeta.Namespace, new_rs->ObjectMeta.Name,
               new_rs->Status.AvailableReplicas);
  int32_t min_available = util::DesiredReplicas(d) - util::MaxUnavailable(d);
  int32_t new_unavailable = Replicas(*new_rs) - new_rs->Status.AvailableReplicas;
  int32_t max_scaled_down = all_count - min_available - new_unavailable;
  if (max_scaled_down <= 0) return false;

  // Unhealthy replicas of old sets go first, oldest sets first.
  SortReplicaSets(&old, ReplicaSetsByCreationTimestampLess);
  int32_t cleaned = 0;
  for (auto& rs : old) {
    if (cleaned >= max_scaled_down) break;
    int32_t want = Replicas(*rs), available = rs->Status.AvailableReplicas;
    if (want == 0) continue;
    UNICORV_V(4)("Found {} available pods in old RS {}/{}", available, rs->ObjectMeta.Namespace, rs->ObjectMeta.Name);
    if (want == available) continue;
    int32_t count = std::min(max_scaled_down - cleaned, want - available);
    int32_t next = want - count;
    if (next > want) {
      UNICORV_V(4)("when cleaning up unhealthy replicas, got invalid request to scale down {}/{} {} -> {}",
                   rs->ObjectMeta.Namespace, rs->ObjectMeta.Name, want, next);
      return false;
    }
    auto [scaled, written, err] = ScaleReplicaSetAndRecordEvent(rs, next, d);
    if (err) return false;
    rs = written;
    cleaned += count;
  }
  UNICORV_V(4)("Cleaned up unhealthy replicas from old RSes by {}", cleaned);

  // Then healthy ones, down to the availability floor.
  std::vector<RSRef> now_all = old;
  now_all.push_back(new_rs);
  int32_t available = util::GetAvailableReplicaCountForReplicaSets(now_all);
  int32_t scaled_down = 0;
  if (available > min_available) {
    UNICORV_V(4)("Found {} available pods in deployment {}, scaling down old RSes", available, d.ObjectMeta.Name);
    int32_t budget = available - min_available;
    for (const auto& rs : old) {
      if (scaled_down >= budget) break;
      int32_t want = Replicas(*rs);
      if (want == 0) continue;
      int32_t count = std::min(want, budget - scaled_down);
      auto [scaled, written, err] = ScaleReplicaSetAndRecordEvent(rs, want - count, d);
      if (err) return cleaned > 0;
      scaled_down += count;
    }
  }
  UNICORV_V(4)("Scaled down old RSes of deployment {} by {}", d.ObjectMeta.Name, scaled_down);
  return cleaned + scaled_down > 0;
}

Error DeploymentController::RolloutRecreate(Deployment* d, const std::vector<RSRef>& sets, const PodMap& pods) {
  auto [rs, err] = GetAllReplicaSetsAndSyncRevision(d, sets, false);
  if (err) return err;
  // The status of this sync counts the sets as it found them, so the
  // scaled copies are not put back into the lists it reads.
  bool scaled = false;
  for (const auto& old : FilterActiveReplicaSets(rs.old)) {
    auto [did, written, serr] = ScaleReplicaSetAndRecordEvent(old, 0, *d);
    if (serr) return serr;
    scaled = scaled || did;
  }
  if (scaled) return SyncRolloutStatus(rs.All(), rs.new_rs, d);

  // Old pods still there: wait. Every pod of an old set counts, whatever its
  // phase: the new pods never run beside an old one.
  bool old_running = util::GetActualReplicaCountForReplicaSets(rs.old) > 0;
  for (const auto& [uid, list] : pods) {
    if (old_running) break;
    if (rs.new_rs && uid == rs.new_rs->ObjectMeta.UID) continue;
    old_running = !list.empty();
  }
  if (old_running) return SyncRolloutStatus(rs.All(), rs.new_rs, d);

  if (!rs.new_rs) {
    auto [created, cerr] = GetAllReplicaSetsAndSyncRevision(d, sets, true);
    if (cerr) return cerr;
    rs = std::move(created);
  }
  auto [did, written, serr] = ScaleReplicaSetAndRecordEvent(rs.new_rs, util::DesiredReplicas(*d), *d);
  if (serr) return serr;
  return SyncRolloutStatus(rs.All(), rs.new_rs, d);
}

}  // namespace unicorv::pkg::controller::deployment
