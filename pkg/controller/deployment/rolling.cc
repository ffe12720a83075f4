// The two rollout strategies.
#include <fmt/format.h>

#include "base/log.h"
#include "pkg/controller/deployment/deployment_controller.h"

namespace unicorv::pkg::controller::deployment {

namespace {

// An unset replica count is read as 1, the API's default, so a set without the field is not taken
// for an empty one.
int32_t Replicas(const ReplicaSet& rs) { return rs.Spec.Replicas.value_or(1); }

Error Errorf(std::string text) { return Error(base::Status(base::Code::kUnknown, std::move(text))); }

}  // namespace

// The replica sets' reported counts are asked first, then the pods themselves, since a status can
// already say 0 while pods still exist. The map is keyed by the UID of the owning set. With no new
// set yet, every non-empty list counts as old.
bool OldPodsRunning(const RSRef& new_rs, const std::vector<RSRef>& old, const PodMap& pods) {
  if (util::GetActualReplicaCountForReplicaSets(old) > 0) return true;
  // Every pod of an old set counts, whatever its phase: the new pods never
  // run beside an old one.
  for (const auto& [uid, list] : pods) {
    if (new_rs && uid == new_rs->ObjectMeta.UID) continue;
    if (!list.empty()) return true;
  }
  return false;
}

// Each sync changes one side at most: the new set is resized first, and the old sets are looked at
// only if that changed nothing. Scaling both in one pass would size the old sets from counts that
// the first write had just made stale. The status is written in either case.
Error DeploymentController::RolloutRolling(Deployment* d, const std::vector<RSRef>& sets) {
  auto [rs, err] = GetAllReplicaSetsAndSyncRevision(d, sets, true);
  if (err) return err;
  auto all = rs.All();
  auto [scaled, rerr] = ReconcileNewReplicaSet(all, rs.new_rs, *d);
  if (rerr) return rerr;
  if (!scaled) ReconcileOldReplicaSets(all, FilterActiveReplicaSets(rs.old), rs.new_rs, *d);
  return SyncRolloutStatus(all, rs.new_rs, d);
}

// Precondition: new_rs is not null. The flag is true only if a size was really written, which
// makes RolloutRolling leave the old sets for a later sync.
std::pair<bool, Error> DeploymentController::ReconcileNewReplicaSet(const std::vector<RSRef>& all,
                                                                    const RSRef& new_rs, const Deployment& d) {
  int32_t want = util::DesiredReplicas(d);
  int32_t n = Replicas(*new_rs);
  if (n == want) return {false, {}};
  // Shrinking goes straight to the wanted size, with no surge limit to respect. With 8 replicas
  // and 5 wanted, the set is cut to 5 at once.
  if (n > want) {
    auto [scaled, rs, err] = ScaleReplicaSetAndRecordEvent(new_rs, want, d);
    return {scaled, err};
  }
  // Growing asks NewRSNewReplicas for a size that takes all sets into account, so the answer can
  // be lower than the wanted count, or equal to the current size, in which case nothing is scaled.
  auto target = util::NewRSNewReplicas(d, all, *new_rs);
  if (!target.ok()) return {false, Error(target.status())};
  auto [scaled, rs, err] = ScaleReplicaSetAndRecordEvent(new_rs, *target, d);
  return {scaled, err};
}

// Two passes share the work: replicas that are not available go first, as removing them costs no
// availability, and then available ones go as far as the minimum allows. Returns true if either
// pass removed something.
bool DeploymentController::ReconcileOldReplicaSets(const std::vector<RSRef>& all, std::vector<RSRef> old,
                                                   const RSRef& new_rs, const Deployment& d) {
  if (util::GetReplicaCountForReplicaSets(old) == 0) return false;
  int32_t all_count = util::GetReplicaCountForReplicaSets(all);
  UNICORV_V(4)("New replica set {}/{} has {} available pods.", new_rs->ObjectMeta.Namespace, new_rs->ObjectMeta.Name,
               new_rs->Status.AvailableReplicas);
  // Example: 10 wanted with 2 allowed unavailable gives a minimum of 8. With 13 replicas in all, 5
  // of them new and 3 of those available, the limit is 13 - 8 - 2 = 3. New pods that are not yet
  // available are subtracted, so a new version that never becomes available can't use up the old
  // sets.
  int32_t min_available = util::DesiredReplicas(d) - util::MaxUnavailable(d);
  int32_t new_unavailable = Replicas(*new_rs) - new_rs->Status.AvailableReplicas;
  int32_t max_scaled_down = all_count - min_available - new_unavailable;
  if (max_scaled_down <= 0) return false;

  // A failure here is not the sync's: the status is still written, and the
  // next sync tries again from the caches.
  auto [cleaned, cerr] = CleanupUnhealthyReplicas(&old, d, max_scaled_down);
  if (cerr) {
    UNICORV_V(4)("{}", cerr.Text());
    return false;
  }
  UNICORV_V(4)("Cleaned up unhealthy replicas from old RSes by {}", cleaned);

  // The list is built again from old, because the cleanup replaced entries there with the copies
  // the server returned. The caller's list still holds the earlier sizes.
  std::vector<RSRef> now_all = old;
  now_all.push_back(new_rs);
  auto [scaled_down, serr] = ScaleDownOldReplicaSetsForRollingUpdate(now_all, &old, d);
  if (serr) {
    UNICORV_V(4)("{}", serr.Text());
    return false;
  }
  UNICORV_V(4)("Scaled down old RSes of deployment {} by {}", d.ObjectMeta.Name, scaled_down);
  return cleaned + scaled_down > 0;
}

// Takes the oldest sets first and removes at most limit replicas, counting as unhealthy the gap
// between the wanted and the available number. A set wanting 8 with 6 available and a limit of 3
// loses min(3, 2) = 2 and goes to 6, which leaves 1 for the next set. Changed sets are replaced in
// *old.
std::pair<int32_t, Error> DeploymentController::CleanupUnhealthyReplicas(std::vector<RSRef>* old,
                                                                         const Deployment& d, int32_t limit) {
  SortReplicaSets(old, ReplicaSetsByCreationTimestampLess);
  int32_t total = 0;
  for (auto& rs : *old) {
    if (total >= limit) break;
    int32_t want = Replicas(*rs), available = rs->Status.AvailableReplicas;
    if (want == 0) continue;
    UNICORV_V(4)("Found {} available pods in old RS {}/{}", available, rs->ObjectMeta.Namespace, rs->ObjectMeta.Name);
    if (want == available) continue;
    int32_t count = std::min(limit - total, want - available);
    int32_t next = want - count;
    // This is reached when a set reports more available pods than it wants. With 3 wanted and 5
    // available, count is -2 and next is 5, so the "scale down" would grow the set.
    if (next > want) {
      return {0, Errorf(fmt::format("when cleaning up unhealthy replicas, got invalid request to scale down {}/{} {} "
                                    "-> {}",
                                    rs->ObjectMeta.Namespace, rs->ObjectMeta.Name, want, next))};
    }
    auto [scaled, written, err] = ScaleReplicaSetAndRecordEvent(rs, next, d);
    if (err) return {total, err};
    rs = written;
    total += count;
  }
  return {total, {}};
}

// Works from available pods rather than from sizes, so all has to include the new set while old
// lists only those that may shrink. With 9 available and a minimum of 8 the budget is 1, and an
// oldest set of 6 goes to 5. At or below the minimum nothing is touched.
std::pair<int32_t, Error> DeploymentController::ScaleDownOldReplicaSetsForRollingUpdate(const std::vector<RSRef>& all,
                                                                                        std::vector<RSRef>* old,
                                                                                        const Deployment& d) {
  int32_t min_available = util::DesiredReplicas(d) - util::MaxUnavailable(d);
  int32_t available = util::GetAvailableReplicaCountForReplicaSets(all);
  if (available <= min_available) return {0, {}};
  UNICORV_V(4)("Found {} available pods in deployment {}, scaling down old RSes", available, d.ObjectMeta.Name);
  SortReplicaSets(old, ReplicaSetsByCreationTimestampLess);
  int32_t budget = available - min_available;
  int32_t total = 0;
  for (const auto& rs : *old) {
    if (total >= budget) break;
    int32_t want = Replicas(*rs);
    if (want == 0) continue;
    int32_t count = std::min(want, budget - total);
    int32_t next = want - count;
    // Since the remaining budget is above zero here, only a negative replica count leads to this:
    // -1 gives a count of -1 and a next of 0.
    if (next > want) {
      return {0, Errorf(fmt::format("when scaling down old RS, got invalid request to scale down {}/{} {} -> {}",
                                    rs->ObjectMeta.Namespace, rs->ObjectMeta.Name, want, next))};
    }
    auto [scaled, written, err] = ScaleReplicaSetAndRecordEvent(rs, next, d);
    if (err) return {total, err};
    total += count;
  }
  return {total, {}};
}

// The strategy advances over several syncs: shrink the old sets to zero, wait until their pods are
// gone, then create or grow the new set. Each early return writes the status and leaves the next
// step to a later sync.
Error DeploymentController::RolloutRecreate(Deployment* d, const std::vector<RSRef>& sets, const PodMap& pods) {
  // With false no set is created yet. Creating it here could start new pods beside the old ones,
  // so rs.new_rs may be null until the old pods are gone.
  auto [rs, err] = GetAllReplicaSetsAndSyncRevision(d, sets, false);
  if (err) return err;
  // The status of this sync counts the sets as it found them: the scaled
  // copies go into the active list only, not into the lists it reads.
  auto [scaled, serr] = ScaleDownOldReplicaSetsForRecreate(FilterActiveReplicaSets(rs.old), *d);
  if (serr) return serr;
  if (scaled) return SyncRolloutStatus(rs.All(), rs.new_rs, d);
  // A scale to zero only requests the deletion of pods. This check holds the rollout back until
  // they have really gone.
  if (OldPodsRunning(rs.new_rs, rs.old, pods)) return SyncRolloutStatus(rs.All(), rs.new_rs, d);

  if (!rs.new_rs) {
    auto [created, cerr] = GetAllReplicaSetsAndSyncRevision(d, sets, true);
    if (cerr) return cerr;
    rs = std::move(created);
  }
  // A set just created may already have the full size, in which case this call finds nothing to
  // change and writes nothing.
  if (Error e = ScaleUpNewReplicaSetForRecreate(rs.new_rs, *d).second) return e;
  return SyncRolloutStatus(rs.All(), rs.new_rs, d);
}

// The list is taken by value, so replacing entries does not reach the caller. The first failed
// write stops the loop, and sets already at zero cost no API call.
std::pair<bool, Error> DeploymentController::ScaleDownOldReplicaSetsForRecreate(std::vector<RSRef> old,
                                                                                const Deployment& d) {
  bool any = false;
  for (auto& rs : old) {
    if (Replicas(*rs) == 0) continue;
    auto [scaled, written, err] = ScaleReplicaSetAndRecordEvent(rs, 0, d);
    if (err) return {false, err};
    if (scaled) {
      rs = written;
      any = true;
    }
  }
  return {any, {}};
}

std::pair<bool, Error> DeploymentController::ScaleUpNewReplicaSetForRecreate(const RSRef& new_rs,
                                                                             const Deployment& d) {
  auto [scaled, written, err] = ScaleReplicaSetAndRecordEvent(new_rs, util::DesiredReplicas(d), d);
  return {scaled, err};
}

}  // namespace unicorv::pkg::controller::deployment
