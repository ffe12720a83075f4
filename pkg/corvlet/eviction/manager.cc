/*
 * Runs the monitoring passes that turn node statistics into pressure conditions and, when needed,
 * into evictions. A loop thread calls Synchronize every period, and kernel memory notifications
 * can trigger a pass in between; pass_mu_ serializes them. A pass evaluates thresholds against the
 * state saved by the previous one, publishes the new state under mu_, then tries local-storage
 * evictions, node-level reclaim and finally a single pod, stopping at the first that suffices.
 * Admission and the pressure queries only read the published conditions, so they do not wait for a
 * running pass.
 */
#include "pkg/corvlet/eviction/manager.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "base/log.h"
#include "pkg/api/helper/helpers.h"
#include "pkg/corvlet/metrics/metrics.h"
#include "pkg/corvlet/util/format/format.h"

namespace unicorv::pkg::corvlet::eviction {
namespace {

constexpr char kReason[] = "Evicted";

// Filled with a resource name for an evicted pod, and with the list of conditions for a refused
// one.
std::string Message(std::string_view resource) { return fmt::format("The node was low on resource: {}.", resource); }

// Selects the thresholds that can be evaluated without knowing the file system layout.
bool IsMemorySignal(const std::string& s) {
  return s == kSignalMemoryAvailable || s == kSignalAllocatableMemoryAvailable;
}

// The pods one after the other, parted by ", " (the pod list format).
std::string PodsText(const std::vector<std::shared_ptr<const v1::Pod>>& pods) {
  std::vector<std::string> names;
  for (const auto& p : pods) names.push_back(util::format::Pod(*p));
  return fmt::format("{}", fmt::join(names, ", "));
}

}  // namespace

Manager::Manager(Config config, Deps deps) : config_(std::move(config)), deps_(std::move(deps)) {}

// The stop is requested first, so that a notification arriving during shutdown starts no further
// pass. The loop is joined next, since its pass may still be adding notifiers.
Manager::~Manager() {
  loop_stop_.request_stop();
  if (loop_.joinable()) {
    loop_.request_stop();
    loop_.join();
  }
  // A handler may be blocked in Synchronize waiting for pass_mu_. Joining it with the lock held
  // would deadlock, so the list is moved out and destroyed after the lock is released.
  std::vector<std::unique_ptr<MemCGThresholdNotifier>> notifiers;
  {
    base::MutexLock l(pass_mu_);
    notifiers.swap(notifiers_);
  }
  notifiers.clear();  // joins their handlers, outside the pass lock
}

// Soft, then hard: the first "memory.available" threshold of each kind
// with an observation gets a kernel notification at the usage where it
// would be met.
void Manager::StartMemoryThresholdNotifiers(const SignalObservations& obs) {
  if (notifiers_started_ || !config_.KernelMemcgNotification) return;
  base::LogInfo("eviction manager attempting to integrate with kernel memcg notification api");
  // Set before anything can fail, so registration is attempted in one pass only and a failure is
  // not retried.
  notifiers_started_ = true;
  auto seen = obs.find(kSignalMemoryAvailable);
  if (seen == obs.end()) return;
  for (bool hard : {false, true}) {
    const char* kind = hard ? "hard" : "soft";
    for (const auto& t : config_.Thresholds) {
      // A threshold without a grace period is hard. The comparison skips signals other than memory
      // and thresholds of the kind not being handled in this round.
      if (t.signal != kSignalMemoryAvailable || (t.grace_period.count() == 0) != hard) continue;
      if (config_.MemoryCgroupRoot.empty()) {
        base::LogWarning("eviction manager: failed to create {} memory threshold notifier: memory cgroup mount point not found",
                         kind);
        // Leaves only the inner loop, so the other kind still gets its turn.
        break;
      }
      // The kernel counts usage, not free memory, so the level is capacity less the threshold:
      // 2000Mi with a threshold of 100Mi gives 1900Mi, or 1992294400 bytes. A percentage is first
      // turned into a quantity of the capacity.
      Quantity amount = GetThresholdQuantity(t.value, seen->second.capacity);
      Quantity level = Quantity::FromInt(seen->second.capacity.Value(), machinery::api::resource::Format::kDecimalSI);
      level.Sub(amount);
      // The handler runs a whole extra pass through resync_, which is empty if Synchronize is
      // called without Start. It captures this, so the notifier must be gone before the manager
      // is.
      auto n = MemCGThresholdNotifier::New(config_.MemoryCgroupRoot, "memory.usage_in_bytes", level.String(),
                                           "<" + FormatThresholdValue(t.value) + " available",
                                           [this, kind](const std::string& d) {
                                             base::LogInfo("{} memory eviction threshold crossed at {}", kind, d);
                                             if (resync_) resync_();
                                           });
      if (!n.ok()) {
        base::LogWarning("eviction manager: failed to create {} memory threshold notifier: {}", kind, n.status().message());
        break;
      }
      (*n)->Start(loop_stop_.get_token());
      notifiers_.push_back(std::move(*n));
      break;
    }
  }
}

void Manager::Start(DiskInfoProvider* disk, ActivePodsFunc active, PodCleanedUpFunc cleaned,
                    CapacityProvider* capacity, std::chrono::nanoseconds period, std::stop_token stop) {
  // Assigned before the loop thread exists, because the first pass may start notifiers whose
  // handlers read it. The disk and capacity pointers are kept as they are, so both providers must
  // outlive the manager's passes.
  resync_ = [this, disk, active, capacity] {
    if (!loop_stop_.stop_requested()) Synchronize(disk, active, capacity);
  };
  loop_ = std::jthread([this, disk, active, cleaned, capacity, period, stop](std::stop_token own) {
    // Passes the caller's stop on to the notifiers and to resync_, which watch loop_stop_ rather
    // than the caller's token.
    std::stop_callback ends(stop, [this] { loop_stop_.request_stop(); });
    // Sleep and the cleanup wait take a single token, so the caller's stop and the thread's own
    // stop, requested by the destructor, are joined into one source.
    std::stop_source both;
    std::stop_callback a(stop, [&] { both.request_stop(); });
    std::stop_callback b(own, [&] { both.request_stop(); });
    while (!both.stop_requested()) {
      auto evicted = Synchronize(disk, active, capacity);
      if (!evicted.empty()) {
        base::LogInfo("eviction manager: pods {} evicted, waiting for pod to be cleaned up", PodsText(evicted));
        WaitForPodsCleanup(cleaned, evicted, both.get_token());
        // Goes straight into the next pass without sleeping for the period, so that remaining
        // pressure is handled as soon as the evicted pods are cleaned up or the wait times out.
        continue;
      }
      if (!deps_.clock->Sleep(period, both.get_token())) return;
    }
  });
}

// Polls once a second for at most 30 seconds, sleeping before the first check. Success needs every
// pod cleaned up in the same poll; after a timeout the loop simply carries on.
void Manager::WaitForPodsCleanup(const PodCleanedUpFunc& cleaned,
                                 const std::vector<std::shared_ptr<const v1::Pod>>& pods, std::stop_token stop) {
  auto deadline = deps_.clock->Now() + std::chrono::seconds(30);
  while (deps_.clock->Now() < deadline) {
    if (!deps_.clock->Sleep(std::chrono::seconds(1), stop)) return;
    bool all = true;
    for (const auto& p : pods)
      if (!cleaned(*p)) {
        all = false;
        break;
      }
    if (all) {
      base::LogInfo("eviction manager: pods {} successfully cleaned up", PodsText(pods));
      return;
    }
  }
  base::LogWarning("eviction manager: timed out waiting for pods {} to be cleaned up", PodsText(pods));
}

// An empty result can mean no pressure, enough reclaimed, a failed observation or no pod to evict.
// Otherwise it holds the pods over their local limits or the one ranked victim. mu_ is held only
// for short copies, never across statistics, reclaim or kill calls.
std::vector<std::shared_ptr<const v1::Pod>> Manager::Synchronize(DiskInfoProvider* disk,
                                                                 const ActivePodsFunc& active,
                                                                 CapacityProvider* capacity) {
  // Without thresholds no condition is ever set, so Admit accepts every pod.
  if (config_.Thresholds.empty()) return {};
  base::MutexLock pass(pass_mu_);
  UNICORV_V(3)("eviction manager: synchronize housekeeping");
  // Without an answer on the image file system only memory is evaluated;
  // the question is asked again next pass.
  std::vector<Threshold> thresholds = config_.Thresholds;
  // Once the question is answered it is not asked again, and the ranking and reclaim functions
  // built from the answer stay for the manager's life.
  if (!dedicated_image_fs_) {
    auto dedicated = disk->HasDedicatedImageFs();
    if (dedicated.ok()) {
      dedicated_image_fs_ = *dedicated;
      rank_ = BuildResourceToRankFunc(*dedicated);
      reclaim_ = BuildResourceToNodeReclaimFuncs(deps_.images, deps_.containers, *dedicated);
    } else {
      UNICORV_V(2)("eviction manager: image file system check failed, evaluating memory only: {}",
                   dedicated.status().message());
      // Trims only this pass's copy, so the file system thresholds return once the check succeeds.
      std::erase_if(thresholds, [](const Threshold& t) { return !IsMemorySignal(t.signal); });
      if (thresholds.empty()) return {};
      // A stand-by table for memory alone; the full one replaces it when the check succeeds.
      if (rank_.empty()) rank_ = {{"memory", RankMemoryPressure}};
    }
  }
  auto pods = active();
  // These pointers borrow from pods, which must live to the end of the pass. Ranking reorders them
  // and leaves pods as it was.
  std::vector<const v1::Pod*> pod_ptrs;
  for (const auto& p : pods) pod_ptrs.push_back(p.get());
  auto observed = MakeSignalObservations(*deps_.summary, *capacity, pod_ptrs, dedicated_image_fs_.value_or(false));
  if (!observed.ok()) {
    base::LogError("eviction manager: unexpected err: {}", observed.status().message());
    return {};
  }
  SignalObservations obs = observed->signals;
  DebugLogObservations("observations", obs);
  StartMemoryThresholdNotifiers(obs);

  std::vector<Threshold> last_met;
  SignalObservations last_obs;
  ThresholdsObservedAt last_first;
  NodeConditionsObservedAt last_conditions;
  {
    // Copies the previous pass's results, so that the evaluation below runs without the lock.
    base::ReaderLock l(mu_);
    last_met = thresholds_met_;
    last_obs = last_observations_;
    last_first = thresholds_first_observed_at_;
    last_conditions = conditions_observed_at_;
  }
  auto met = ThresholdsMet(thresholds, obs, false);
  DebugLogThresholdsWithObservation("thresholds - ignoring grace period", met, obs);
  if (!last_met.empty()) {
    // A threshold that had outlasted its grace period stays met until its minimum reclaim is
    // reached too: with 100Mi and a reclaim of 500Mi it is met at 99Mi and held until 600Mi is
    // available.
    met = MergeThresholds(met, ThresholdsMet(last_met, obs, true));
    DebugLogThresholdsWithObservation("thresholds - reclaim not satisfied", met, obs);
  }
  // Drops thresholds whose figures carry the same timestamp as last time, so that one measurement
  // does not cause a second eviction.
  met = ThresholdsUpdatedStats(met, obs, last_obs);
  DebugLogThresholdsWithObservation("thresholds - updated stats", met, obs);
  auto now = deps_.clock->Now();
  // Thresholds still met keep their first time, new ones get now, and those no longer met are
  // forgotten, which restarts their grace period.
  auto first = ThresholdsFirstObservedAt(met, last_first, now);
  // Derived from met, not grace_met, so a soft threshold reports pressure at once although it may
  // not evict yet.
  auto conditions = NodeConditions(met);
  if (!conditions.empty()) {
    UNICORV_V(3)("eviction manager: node conditions - observed: [{}]", fmt::join(conditions, " "));
  }
  auto conditions_at = NodeConditionsLastObservedAt(conditions, last_conditions, now);
  // Keeps a condition for the transition period after it was last seen, to stop it flapping: with
  // five minutes it still holds at 299 seconds and is gone at 300.
  conditions = NodeConditionsObservedSince(conditions_at, config_.PressureTransitionPeriod, now);
  if (!conditions.empty()) {
    UNICORV_V(3)("eviction manager: node conditions - transition period not met: [{}]", fmt::join(conditions, " "));
  }
  auto grace_met = ThresholdsMetGracePeriod(first, now);
  DebugLogThresholdsWithObservation("thresholds - grace periods satisified", grace_met, obs);
  {
    // Published before any reclaim or kill, so Admit already refuses pods while those run.
    // ReclaimNodeLevelResources also reads thresholds_met_ from here, and the saved observations
    // must not include the bytes it later adds to obs.
    base::WriterLock l(mu_);
    node_conditions_ = conditions;
    thresholds_first_observed_at_ = first;
    conditions_observed_at_ = conditions_at;
    thresholds_met_ = grace_met;
    last_observations_ = obs;
  }
  if (config_.LocalStorageCapacityIsolation) {
    auto evicted = LocalStorageEviction(pods);
    // Ends the pass, since the observations were taken before these pods were killed.
    if (!evicted.empty()) return evicted;
  }
  auto starved = GetStarvedResources(grace_met);
  if (starved.empty()) {
    UNICORV_V(3)("eviction manager: no resources are starved");
    return {};
  }
  // Only the first resource after sorting is handled; others that are starved wait for a later
  // pass.
  SortByEvictionPriority(starved);
  const std::string resource = starved[0];
  base::LogWarning("eviction manager: attempting to reclaim {}", resource);
  bool soft = IsSoftEvictionThresholds(grace_met, resource);
  if (deps_.recorder)
    deps_.recorder->Event(machinery::runtime::Object::From(deps_.node_ref), "Warning", "EvictionThresholdMet",
                          fmt::format("Attempting to reclaim {}", resource));
  if (ReclaimNodeLevelResources(resource, obs)) {
    base::LogInfo("eviction manager: able to reduce {} pressure without evicting pods.", resource);
    return {};
  }
  // What reclaim freed is only counted optimistically: look again before
  // taking a pod.
  StatsFunc stats = observed->stats;
  // With no reclaim function for the resource nothing can have changed, so the first observation's
  // statistics are used for ranking.
  if (reclaim_.contains(resource) && !reclaim_[resource].empty()) {
    auto again = MakeSignalObservations(*deps_.summary, *capacity, pod_ptrs, dedicated_image_fs_.value_or(false));
    if (!again.ok()) {
      base::LogError("eviction manager: unexpected err: {}", again.status().message());
      return {};
    }
    // The minimum reclaim is enforced here too, so barely getting back over a threshold does not
    // spare the pods.
    if (ThresholdsMet(grace_met, again->signals, true).empty()) {
      base::LogInfo("eviction manager: able to reduce {} pressure without evicting pods.", resource);
      return {};
    }
    stats = again->stats;
  }
  base::LogInfo("eviction manager: must evict pod(s) to reclaim {}", resource);
  auto rank = rank_.find(resource);
  if (rank == rank_.end()) {
    base::LogError("eviction manager: no ranking function for resource {}", resource);
    return {};
  }
  if (pods.empty()) {
    base::LogError("eviction manager: eviction thresholds have been met, but no pods are active to evict");
    return {};
  }
  // Sorts pod_ptrs in place, the first candidate for eviction in front.
  rank->second(pod_ptrs, stats);
  std::vector<std::string> ranked;
  for (const auto* p : pod_ptrs) ranked.push_back(util::format::Pod(*p));
  base::LogInfo("eviction manager: pods ranked for eviction: {}", fmt::join(ranked, ", "));
  // How old the figures are that the eviction acts on, per signal.
  for (const auto& t : grace_met) {
    auto o = obs.find(t.signal);
    if (o == obs.end() || o->second.time.IsZero()) continue;
    metrics::Get().EvictionStatsAge->WithLabelValues({t.signal})->Observe(metrics::SinceInMicroseconds(o->second.time));
  }
  // A critical static pod is the node's own: the next one goes instead.
  auto next = std::find_if(pod_ptrs.begin(), pod_ptrs.end(), [this](const v1::Pod* p) { return !CriticalStatic(*p); });
  // Reached when every active pod is a critical static one.
  if (next == pod_ptrs.end()) {
    base::LogInfo("eviction manager: unable to evict any pods from the node");
    return {};
  }
  const v1::Pod* victim = *next;
  v1::PodStatus status;
  status.Phase = api::kPodFailed;
  status.Message = Message(resource);
  status.Reason = kReason;
  if (deps_.recorder)
    deps_.recorder->Event(machinery::runtime::Object::From(*victim), "Warning", kReason, status.Message);
  // Soft thresholds give the pod the configured grace period, hard ones give it zero seconds.
  std::optional<int64_t> grace = soft ? config_.MaxPodGracePeriodSeconds : 0;
  base::Status s = deps_.kill(*victim, status, grace);
  if (!s.ok())
    base::LogWarning("eviction manager: error while evicting pod {}: {}", util::format::Pod(*victim), s.message());
  // Finds the shared pointer that owns the victim. It is returned even if the kill failed, so the
  // loop waits for its cleanup before the next pass.
  for (const auto& p : pods)
    if (p.get() == victim) return {p};
  return {};
}

// Runs the resource's reclaim functions in order until the bytes they report would satisfy the met
// thresholds, minimum reclaim included. False means that was not reached, and the caller then
// observes afresh.
bool Manager::ReclaimNodeLevelResources(const std::string& resource, SignalObservations& obs) {
  auto it = reclaim_.find(resource);
  if (it == reclaim_.end()) return false;
  std::vector<Threshold> met;
  {
    base::ReaderLock l(mu_);
    met = thresholds_met_;
  }
  for (const auto& fn : it->second) {
    // An error is only logged, and whatever was freed before it still counts.
    NodeReclaimResult r = fn();
    if (!r.error.ok())
      base::LogWarning("eviction manager: unexpected error when attempting to reduce {} pressure: {}", resource,
                       r.error.message());
    auto o = obs.find(ResourceToSignal(resource));
    if (o == obs.end()) {
      base::LogError("eviction manager: unable to find value associated with signal {}", ResourceToSignal(resource));
      continue;
    }
    // Adds to the caller's observations, so the amounts accumulate: 50 available of 1000 plus 500
    // freed gives 550, above a threshold of 10%, and the remaining functions are skipped.
    o->second.available.Add(r.freed);
    // Tests all met thresholds, not just this resource's, so pressure on another resource also
    // prevents success.
    if (ThresholdsMet(met, obs, true).empty()) return true;
  }
  return false;
}

// Answers from the last published pass, so pressure lasts through the transition period and not
// just while the threshold is met.
bool Manager::IsUnderMemoryPressure() {
  base::ReaderLock l(mu_);
  return HasNodeCondition(node_conditions_, api::kNodeMemoryPressure);
}

bool Manager::IsUnderDiskPressure() {
  base::ReaderLock l(mu_);
  return HasNodeCondition(node_conditions_, api::kNodeDiskPressure);
}

// Decides from the published conditions without observing anew. Under memory pressure alone a
// best-effort pod is refused, while one with a memory request is admitted.
lifecycle::PodAdmitResult Manager::Admit(const lifecycle::PodAdmitAttributes& attrs) {
  base::ReaderLock l(mu_);
  if (node_conditions_.empty()) return {.Admit = true};
  // Critical pods get in under any condition, static or not.
  if (deps_.critical && deps_.critical(*attrs.Pod)) return {.Admit = true};
  if (HasNodeCondition(node_conditions_, api::kNodeMemoryPressure) &&
      api::helper::GetPodQOS(*attrs.Pod) != api::kQOSBestEffort)
    return {.Admit = true};
  std::string list = fmt::format("[{}]", fmt::join(node_conditions_, " "));
  base::LogWarning("Failed to admit pod {} - node has conditions: {}", util::format::Pod(*attrs.Pod), list);
  return {.Reason = kReason, .Message = Message(list)};
}

}  // namespace unicorv::pkg::corvlet::eviction
