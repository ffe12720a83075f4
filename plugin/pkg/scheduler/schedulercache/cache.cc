/*
 * Keeps three containers in step under one mutex: pod_states_ by pod key, assumed_ as the keys
 * among them awaiting confirmation, and nodes_ with the aggregates that pods are counted in. A pod
 * normally enters through AssumePod or AddPod; AddPod, ForgetPod or expiry takes it out of
 * assumed_. The Locked helpers change nodes_ and, except for ExpirePodLocked, leave the other two
 * to their caller. A change to an aggregate stamps it with a fresh generation, which
 * UpdateSnapshot compares to copy just what moved.
 */
#include "plugin/pkg/scheduler/schedulercache/cache.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings/quote.h"

namespace unicorv::plugin::pkg::scheduler::schedulercache {

namespace {

const std::string& NodeName(const v1::Pod& pod) { return pod.Spec.NodeName; }

base::Status Inconsistent(const std::string& what) {
  return base::Status(kErrCacheInconsistent, fmt::format("scheduler cache is inconsistent: {}", what));
}

}  // namespace

Cache::Cache(std::shared_ptr<base::clock::Clock> clock, base::clock::Duration ttl)
    : clock_(std::move(clock)), ttl_(ttl) {}

// The sweep goes first because its callback reaches the lock and maps through a raw pointer.
Cache::~Cache() { sweep_.reset(); }  // waits for a sweep under way

std::shared_ptr<Cache> Cache::New(std::shared_ptr<base::clock::Clock> clock, base::clock::Duration ttl,
                                  std::stop_token stop, base::clock::Duration period) {
  auto c = std::shared_ptr<Cache>(new Cache(std::move(clock), ttl));
  // A shared pointer in the callback would make the cache own itself through sweep_ and never be
  // freed.
  Cache* raw = c.get();
  c->sweep_ = std::make_unique<machinery::util::wait::Periodic>(
      [raw] { raw->CleanupExpiredAssumedPods(); },
      machinery::util::wait::Periodic::Options{.period = period}, *raw->clock_, stop);
  return c;
}

std::shared_ptr<Cache> Cache::NewWithoutSweep(std::shared_ptr<base::clock::Clock> clock, base::clock::Duration ttl) {
  return std::shared_ptr<Cache>(new Cache(std::move(clock), ttl));
}

// Creates the aggregate when the node is not known yet, so a pod seen before its node still counts
// there.
void Cache::AddPodLocked(PodRef pod) {
  auto& n = nodes_[NodeName(*pod)];
  n.info.AddPod(std::move(pod));
  Touch(n);
}

// Looks the aggregate up by the node name in the pod passed in. When NodeInfo refuses the removal,
// neither the generation nor the map of nodes changes.
base::Status Cache::RemovePodLocked(const v1::Pod& pod) {
  auto it = nodes_.find(NodeName(pod));
  if (it == nodes_.end()) return base::NotFound(fmt::format("node {} not found", NodeName(pod)));
  UNICORV_RETURN_IF_ERROR(it->second.info.RemovePod(pod));
  Touch(it->second);
  DropIfEmpty(it->first);
  return base::OkStatus();
}

base::Status Cache::UpdatePodLocked(const v1::Pod& old_pod, PodRef new_pod) {
  UNICORV_RETURN_IF_ERROR(RemovePodLocked(old_pod));
  AddPodLocked(std::move(new_pod));
  return base::OkStatus();
}

base::Status Cache::ExpirePodLocked(const std::string& key, const PodState& ps) {
  UNICORV_RETURN_IF_ERROR(RemovePodLocked(*ps.pod));
  assumed_.erase(key);
  pod_states_.erase(key);
  return base::OkStatus();
}

void Cache::DropIfEmpty(const std::string& name) {
  auto it = nodes_.find(name);
  if (it != nodes_.end() && it->second.info.Pods().empty() && !it->second.info.Node()) nodes_.erase(it);
}

base::Status Cache::AssumePod(PodRef pod) {
  const std::string key = GetPodKey(*pod);
  base::MutexLock l(mu_);
  // Refuses assumed and confirmed pods alike; a second add would count the pod twice.
  if (pod_states_.count(key)) return base::AlreadyExists(fmt::format("pod {} state wasn't initial but get assumed", key));
  pod_states_[key] = PodState{pod, std::nullopt, false};
  AddPodLocked(std::move(pod));
  assumed_.insert(key);
  return base::OkStatus();
}

base::Status Cache::FinishBinding(const v1::Pod& pod) {
  const std::string key = GetPodKey(pod);
  UNICORV_V(5)("Finished binding for pod {}. Can be expired.", key);
  base::MutexLock l(mu_);
  auto it = pod_states_.find(key);
  // Ignored when the informer's add has already confirmed the pod or it is gone, since a confirmed
  // pod must not expire.
  if (it != pod_states_.end() && assumed_.count(key)) {
    it->second.binding_finished = true;
    it->second.deadline = clock_->Now() + ttl_;
  }
  return base::OkStatus();
}

base::Status Cache::ForgetPod(const v1::Pod& pod) {
  const std::string key = GetPodKey(pod);
  base::MutexLock l(mu_);
  auto it = pod_states_.find(key);
  // Compared first so a node mismatch gets its own message. A pod confirmed meanwhile on the same
  // node falls to the next check and stays in the cache.
  if (it != pod_states_.end() && NodeName(*it->second.pod) != NodeName(pod)) {
    return base::FailedPrecondition(fmt::format("pod {} state was assumed on a different node", key));
  }
  if (it == pod_states_.end() || !assumed_.count(key)) {
    return base::FailedPrecondition(fmt::format("pod {} state wasn't assumed but get forgotten", key));
  }
  UNICORV_RETURN_IF_ERROR(RemovePodLocked(pod));
  assumed_.erase(key);
  pod_states_.erase(it);
  return base::OkStatus();
}

base::Status Cache::AddPod(PodRef pod) {
  const std::string key = GetPodKey(*pod);
  base::MutexLock l(mu_);
  auto it = pod_states_.find(key);
  if (it != pod_states_.end() && assumed_.count(key)) {
    // The aggregate still counts the pod on the assumed node, so it moves to the reported one; a
    // failed removal does not stop the add.
    if (NodeName(*it->second.pod) != NodeName(*pod)) {
      base::LogWarning("Pod {} assumed to a different node than added to.", key);
      (void)RemovePodLocked(*it->second.pod);
      AddPodLocked(pod);
    }
    assumed_.erase(key);
    it->second.deadline.reset();
    it->second.pod = std::move(pod);
    return base::OkStatus();
  }
  if (it == pod_states_.end()) {
    pod_states_[key] = PodState{pod, std::nullopt, false};
    AddPodLocked(std::move(pod));
    return base::OkStatus();
  }
  return base::AlreadyExists(fmt::format("pod was already in added state. Pod key: {}", key));
}

base::Status Cache::UpdatePod(const v1::Pod& old_pod, PodRef new_pod) {
  const std::string key = GetPodKey(old_pod);
  base::MutexLock l(mu_);
  auto it = pod_states_.find(key);
  if (it == pod_states_.end() || assumed_.count(key)) {
    return base::FailedPrecondition(fmt::format("pod {} state wasn't added but get updated", key));
  }
  if (NodeName(*it->second.pod) != NodeName(*new_pod)) {
    // Repair: the pod leaves the node it was recorded on for the new one.
    base::LogError("Pod {} updated on a different node than previously added to.", key);
    // Copied because the pod that owns this string is replaced just below.
    const std::string recorded = NodeName(*it->second.pod);
    (void)RemovePodLocked(*it->second.pod);
    it->second.pod = new_pod;
    AddPodLocked(std::move(new_pod));
    return Inconsistent(fmt::format("pod {} moved from node {} to {}", key, base::strings::Quote(recorded), base::strings::Quote(NodeName(*it->second.pod))));
  }
  return UpdatePodLocked(old_pod, std::move(new_pod));
}

base::Status Cache::RemovePod(const v1::Pod& pod) {
  const std::string key = GetPodKey(pod);
  base::MutexLock l(mu_);
  auto it = pod_states_.find(key);
  if (it == pod_states_.end() || assumed_.count(key)) {
    return base::FailedPrecondition(fmt::format("pod state wasn't added but get removed. Pod key: {}", key));
  }
  // The recorded node is where the pod was counted, so it is removed from there and its state goes
  // too; the error still tells the caller that the two views disagreed.
  if (NodeName(*it->second.pod) != NodeName(pod)) {
    base::LogError("Pod {} removed from a different node than previously added to.", key);
    (void)RemovePodLocked(*it->second.pod);
    pod_states_.erase(it);
    return Inconsistent(fmt::format("pod {} removed from node {}, recorded on another", key, base::strings::Quote(NodeName(pod))));
  }
  UNICORV_RETURN_IF_ERROR(RemovePodLocked(*it->second.pod));
  pod_states_.erase(it);
  return base::OkStatus();
}

base::Status Cache::AddNode(NodeRef node) {
  base::MutexLock l(mu_);
  // The name is read before node is moved from. The entry may exist already, made by pods that
  // came before their node.
  auto& n = nodes_[node->ObjectMeta.Name];
  auto st = n.info.SetNode(std::move(node));
  Touch(n);
  return st;
}

base::Status Cache::UpdateNode(const v1::Node& /*old_node*/, NodeRef new_node) { return AddNode(std::move(new_node)); }

// An unknown node is no error. With pods left, the entry stays without a node object until the
// last of them is removed, and UpdateSnapshot passes over it meanwhile.
base::Status Cache::RemoveNode(const v1::Node& node) {
  base::MutexLock l(mu_);
  auto it = nodes_.find(node.ObjectMeta.Name);
  if (it == nodes_.end()) return base::OkStatus();
  auto st = it->second.info.RemoveNode();
  Touch(it->second);
  if (it->second.info.Pods().empty()) nodes_.erase(it);
  return st;
}

void Cache::Rebuild(const std::vector<NodeRef>& nodes, const std::vector<PodRef>& pods) {
  base::MutexLock l(mu_);
  // Taken aside before the maps are cleared. assumed_ itself is left alone, so deadlines and
  // binding_finished carry over with the kept states.
  std::vector<PodRef> assumed;
  for (const auto& key : assumed_) assumed.push_back(pod_states_[key].pod);
  std::map<std::string, PodState> keep;
  for (const auto& key : assumed_) keep[key] = pod_states_[key];
  nodes_.clear();
  pod_states_ = std::move(keep);
  for (const auto& n : nodes) {
    auto& entry = nodes_[n->ObjectMeta.Name];
    (void)entry.info.SetNode(n);
    Touch(entry);
  }
  // Assumed pods go in before the listed ones, whose keys are then checked: ns/a assumed on n1 and
  // also listed is counted once, where it was assumed.
  for (const auto& p : assumed) AddPodLocked(p);
  for (const auto& p : pods) {
    const std::string key = GetPodKey(*p);
    if (pod_states_.count(key)) continue;  // still assumed: its add event confirms it
    pod_states_[key] = PodState{p, std::nullopt, false};
    AddPodLocked(p);
  }
}

// The first loop clones aggregates whose generation differs, the second drops names no longer
// backed by a node object. With n1 held at 4 and now at 9, and n2 at 5 in both, n1 alone is
// cloned.
void Cache::UpdateSnapshot(Snapshot* s) const {
  base::MutexLock l(mu_);
  for (const auto& [name, n] : nodes_) {
    if (!n.info.Node()) continue;
    auto g = s->generations.find(name);
    if (g == s->generations.end() || g->second != n.generation) {
      s->nodes[name] = n.info.Clone();
      s->generations[name] = n.generation;
    }
  }
  for (auto it = s->nodes.begin(); it != s->nodes.end();) {
    auto n = nodes_.find(it->first);
    if (n == nodes_.end() || !n->second.info.Node()) {
      // Erased first, since the name lives in the entry the next line destroys.
      s->generations.erase(it->first);
      it = s->nodes.erase(it);
    } else {
      ++it;
    }
  }
}

std::vector<PodRef> Cache::List(const machinery::labels::Selector& selector) const {
  base::MutexLock l(mu_);
  std::vector<PodRef> out;
  for (const auto& [name, n] : nodes_) {
    for (const auto& p : n.info.Pods()) {
      if (selector.Matches(p->ObjectMeta.Labels)) out.push_back(p);
    }
  }
  return out;
}

void Cache::CleanupExpiredAssumedPods() { CleanupAssumedPods(clock_->Now()); }

void Cache::CleanupAssumedPods(base::clock::Time now) {
  base::MutexLock l(mu_);
  for (auto it = assumed_.begin(); it != assumed_.end();) {
    // A copy, because the erasures below destroy the set element.
    const std::string key = *it;
    auto st = pod_states_.find(key);
    if (st == pod_states_.end()) {
      // Cannot happen: every assumed key has a state. Drop the key rather than stop the process.
      base::LogError("Key found in assumed set but not in podStates. Potentially a logical error.");
      it = assumed_.erase(it);
      continue;
    }
    const auto& ps = st->second;
    if (!ps.binding_finished) {
      base::LogWarning("Couldn't expire cache for pod {}/{}. Binding is still in progress.", ps.pod->ObjectMeta.Namespace,
                       ps.pod->ObjectMeta.Name);
      ++it;
      continue;
    }
    // Strictly later: finished at 100 s with a 30 s time-to-live, a pod survives a sweep at 130 s
    // and goes at 131 s.
    if (ps.deadline && now > *ps.deadline) {
      base::LogWarning("Pod {}/{} expired", ps.pod->ObjectMeta.Namespace, ps.pod->ObjectMeta.Name);
      ++it;  // the expiry erases the key the iterator stood on
      // On failure the key remains and is tried again by the next sweep.
      if (auto rs = ExpirePodLocked(key, ps); !rs.ok()) base::LogError("ExpirePod failed for {}: {}", key, rs.message());
      continue;
    }
    ++it;
  }
}

bool Cache::IsAssumed(const std::string& key) const {
  base::MutexLock l(mu_);
  return assumed_.count(key) > 0;
}

std::shared_ptr<NodeInfo> Cache::NodeInfoFor(const std::string& node_name) const {
  base::MutexLock l(mu_);
  auto it = nodes_.find(node_name);
  return it == nodes_.end() ? nullptr : it->second.info.Clone();
}

}  // namespace unicorv::plugin::pkg::scheduler::schedulercache
