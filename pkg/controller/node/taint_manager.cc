/*
 * Turns pod and node events into immediate or delayed pod deletions. PodUpdated and NodeUpdated
 * drop changes that cannot affect a deletion and queue copies of the rest under mu_; Run, or
 * HandlePending on the caller's thread, takes them out one at a time. A node update records the
 * node's NoExecute taints in tainted_nodes_ and judges the pods listed on that node, while a pod
 * update judges one pod against the recorded taints. Both paths meet in ProcessPodOnNode, which
 * arms, keeps or replaces work in queue_, and the queue calls back into DeletePod.
 */
#include "pkg/controller/node/taint_manager.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/strings/quote.h"
#include "machinery/reflect/print.h"
#include "machinery/api/errors/errors.h"
#include "pkg/api/helper/helpers.h"

namespace unicorv::pkg::controller::node {

namespace {

constexpr char kNoExecute[] = "NoExecute";
// Retries come on top of the first call, so a node's pods are listed at most 6 times.
constexpr int kListRetries = 5;
constexpr int kDeleteTries = 5;
// A pod may ask to tolerate for any number of seconds; beyond a century the
// count is held there, so that the due time stays within the clock's range.
constexpr int64_t kMaxTolerationSeconds = int64_t{36525} * 24 * 3600;

// The taints as a list of their values in field order: "[{key value NoExecute 0001-01-01 00:00:00 +0000 UTC}]".
std::string TaintsText(const std::vector<v1::Taint>& taints) {
  std::string out = "[";
  for (const auto& t : taints) {
    // A size above 1 means that something follows the bracket, so the first taint gets no space
    // before it.
    if (out.size() > 1) out += ' ';
    out += fmt::format("{{{} {} {} {}}}", t.Key, t.Value, t.Effect, t.TimeAdded.String());
  }
  return out + "]";
}

// The source forms of the handlers' lines: a pod by its namespaced name, a
// node's update item whole (both nodes and the new taints).
std::string NamespacedNameText(const std::string& ns, const std::string& name) {
  return "types.NamespacedName{Namespace:" + base::strings::Quote(ns) + ", Name:" + base::strings::Quote(name) + "}";
}

std::string NodeItemText(const std::optional<v1::Node>& old_node, const std::optional<v1::Node>& new_node,
                         const std::vector<v1::Taint>& new_taints) {
  return "nodeUpdateItem{oldNode:" + machinery::reflect::SourceText(old_node) +
         ", newNode:" + machinery::reflect::SourceText(new_node) +
         ", newTaints:" + machinery::reflect::SourceText(new_taints) + "}";
}

}  // namespace

// Keeps the order of the input, which matters to NodeUpdated: it compares two such lists element
// by element.
std::vector<v1::Taint> GetNoExecuteTaints(const std::vector<v1::Taint>& taints) {
  std::vector<v1::Taint> out;
  for (const auto& t : taints) {
    if (t.Effect == kNoExecute) out.push_back(t);
  }
  return out;
}

base::clock::Duration GetMinTolerationTime(const std::vector<v1::Toleration>& tolerations) {
  if (tolerations.empty()) return {};
  std::optional<int64_t> min;
  for (const auto& t : tolerations) {
    if (!t.TolerationSeconds) continue;
    // A negative count ends as 0 here, so the -1 s below can only mean "for ever". With 60, -5 and
    // 30 the result is 0, not -5.
    if (*t.TolerationSeconds <= 0) return {};
    if (!min || *t.TolerationSeconds < *min) min = *t.TolerationSeconds;
  }
  if (!min) return std::chrono::seconds(-1);
  return std::chrono::seconds(std::min(*min, kMaxTolerationSeconds));
}

// The queue's callback holds this, so the manager must stay at its address while the queue lives.
NoExecuteTaintManager::NoExecuteTaintManager(std::shared_ptr<API> api,
                                             std::shared_ptr<client::tools::record::EventRecorder> recorder,
                                             Options options)
    : api_(std::move(api)),
      recorder_(std::move(recorder)),
      clock_(options.clock ? options.clock : &base::clock::RealClock::Get()),
      queue_([this](const WorkArgs& a, int attempt) { return DeletePod(a, attempt); }, clock_, options.retry) {}

void NoExecuteTaintManager::PodUpdated(const v1::Pod* old_pod, const v1::Pod* new_pod) {
  static const std::vector<v1::Toleration> kNone;
  const auto& old_t = old_pod ? old_pod->Spec.Tolerations : kNone;
  const auto& new_t = new_pod ? new_pod->Spec.Tolerations : kNone;
  // Both pods are needed for the comparison; an addition or a deletion is queued whatever its
  // tolerations.
  if (old_pod && new_pod && old_t == new_t && old_pod->Spec.NodeName == new_pod->Spec.NodeName) return;
  PodItem item;
  // The item owns copies because it is handled later, usually on another thread, when the caller's
  // pointers may be gone.
  if (old_pod) item.old_pod = *old_pod;
  if (new_pod) item.new_pod = *new_pod;
  item.new_tolerations = new_t;
  base::MutexLock l(mu_);
  pod_items_.push_back(std::move(item));
  changed_.NotifyAll();
}

void NoExecuteTaintManager::NodeUpdated(const v1::Node* old_node, const v1::Node* new_node) {
  // Filtering comes before the comparison, so a change that only adds a NoSchedule taint queues
  // nothing.
  auto old_taints = old_node ? GetNoExecuteTaints(old_node->Spec.Taints) : std::vector<v1::Taint>{};
  auto new_taints = new_node ? GetNoExecuteTaints(new_node->Spec.Taints) : std::vector<v1::Taint>{};
  if (old_node && new_node && old_taints == new_taints) return;
  NodeItem item;
  if (old_node) item.old_node = *old_node;
  if (new_node) item.new_node = *new_node;
  item.new_taints = std::move(new_taints);
  base::MutexLock l(mu_);
  node_items_.push_back(std::move(item));
  changed_.NotifyAll();
}

void NoExecuteTaintManager::Run(std::stop_token stop) {
  base::LogInfo("Starting NoExecuteTaintManager");
  // Kept for PodsAssignedToNode, whose sleeps between lists then get the same stop token.
  stop_ = stop;
  // Runs on the thread that requests the stop, or right here if it was already requested, so mu_
  // must not be held at this point.
  std::stop_callback wake(stop, [this] {
    base::MutexLock l(mu_);
    changed_.NotifyAll();
  });
  while (!stop.stop_requested()) {
    {
      base::MutexLock l(mu_);
      changed_.Wait(l, stop, [&]() REQUIRES(mu_) { return !node_items_.empty() || !pod_items_.empty(); });
    }
    while (!stop.stop_requested() && HandleOne()) {
    }
  }
}

void NoExecuteTaintManager::HandlePending() {
  while (HandleOne()) {
  }
}

// Looks at the node queue anew on each call, so a node update that arrives during a drain still
// goes ahead of waiting pods. The item is moved out under mu_ but handled after its release, so
// slow API calls do not block PodUpdated and NodeUpdated.
bool NoExecuteTaintManager::HandleOne() {
  std::optional<NodeItem> n;
  std::optional<PodItem> p;
  {
    base::MutexLock l(mu_);
    if (!node_items_.empty()) {
      n = std::move(node_items_.front());
      node_items_.pop_front();
    } else if (!pod_items_.empty()) {
      p = std::move(pod_items_.front());
      pod_items_.pop_front();
    } else {
      return false;
    }
  }
  if (n) HandleNodeUpdate(*n);
  if (p) HandlePodUpdate(*p);
  return true;
}

void NoExecuteTaintManager::HandlePodUpdate(const PodItem& item) {
  if (!item.new_pod) {
    const auto& m = item.old_pod->ObjectMeta;
    UNICORV_V(4)("Noticed pod deletion: {}", NamespacedNameText(m.Namespace, m.Name));
    CancelWorkWithEvent(m.Namespace, m.Name);
    return;
  }
  const auto& pod = *item.new_pod;
  UNICORV_V(4)("Noticed pod update: {}", NamespacedNameText(pod.ObjectMeta.Namespace, pod.ObjectMeta.Name));
  const auto& node = pod.Spec.NodeName;
  if (node.empty()) return;
  std::vector<v1::Taint> taints;
  {
    base::MutexLock l(tainted_mu_);
    auto it = tainted_nodes_.find(node);
    // A node without an entry has no known NoExecute taints; work already armed for the pod is
    // left as it is.
    if (it == tainted_nodes_.end()) return;
    taints = it->second;
  }
  ProcessPodOnNode(pod.ObjectMeta.Namespace, pod.ObjectMeta.Name, node, item.new_tolerations, taints,
                   clock_->Now());
}

void NoExecuteTaintManager::HandleNodeUpdate(const NodeItem& item) {
  if (!item.new_node) {
    UNICORV_V(4)("Noticed node deletion: {}", base::strings::Quote(item.old_node->ObjectMeta.Name));
    // Only the record of the taints goes; deletions already armed for the node's pods still fire.
    base::MutexLock l(tainted_mu_);
    tainted_nodes_.erase(item.old_node->ObjectMeta.Name);
    return;
  }
  const auto& name = item.new_node->ObjectMeta.Name;
  UNICORV_V(4)("Noticed node update: {}", NodeItemText(item.old_node, item.new_node, item.new_taints));
  {
    // Recorded before the pods are listed, so that later pod updates see these taints even when
    // the listing fails. An empty list is erased rather than stored, which lets HandlePodUpdate
    // take a missing entry as untainted.
    base::MutexLock l(tainted_mu_);
    UNICORV_V(4)("Updating known taints on node {}: {}", name, TaintsText(item.new_taints));
    if (item.new_taints.empty()) {
      tainted_nodes_.erase(name);
    } else {
      tainted_nodes_[name] = item.new_taints;
    }
  }
  auto [pods, err] = PodsAssignedToNode(name);
  if (err) {
    base::LogError("{}", err.Text());
    return;
  }
  if (pods.empty()) return;
  if (item.new_taints.empty()) {
    UNICORV_V(4)("All taints were removed from the Node {}. Cancelling all evictions...", name);
    for (const auto& p : pods) CancelWorkWithEvent(p.ObjectMeta.Namespace, p.ObjectMeta.Name);
    return;
  }
  // Read once, so the toleration times of all pods in this update count from the same instant.
  auto now = clock_->Now();
  for (const auto& p : pods) {
    ProcessPodOnNode(p.ObjectMeta.Namespace, p.ObjectMeta.Name, name, p.Spec.Tolerations, item.new_taints, now);
  }
}

void NoExecuteTaintManager::ProcessPodOnNode(const std::string& ns, const std::string& name,
                                             const std::string& node,
                                             const std::vector<v1::Toleration>& tolerations,
                                             const std::vector<v1::Taint>& taints, base::clock::Time now) {
  WorkArgs args{ns, name};
  auto [all, used] = api::helper::GetMatchingTolerations(taints, tolerations);
  if (!all) {
    UNICORV_V(2)("Not all taints are tolerated after update for Pod {} on {}", args.Key(), node);
    // Work armed for a later time gives way to a deletion due at once.
    CancelWorkWithEvent(ns, name);
    auto at = clock_->Now();
    queue_.AddWork(args, at, at);
    return;
  }
  auto min = GetMinTolerationTime(used);
  if (min < base::clock::Duration::zero()) {
    UNICORV_V(4)("New tolerations for {} tolerate forever. Scheduled deletion won't be cancelled if already scheduled.",
                 args.Key());
    return;
  }
  auto start = now;
  auto trigger = now + min;
  if (auto w = queue_.GetWorkerUnsafe(args.Key())) {
    start = w->CreatedAt;
    // True just when the armed work was created before now, whatever the new toleration: armed at
    // 0 s for 300 s, an update at 100 s with 1000 s gives 1000 < 1100, and the deletion stays due
    // at 300 s. Work created at this same instant is replaced, so the newer toleration time
    // counts.
    if (start + min < trigger) return;
    CancelWorkWithEvent(ns, name);
  }
  queue_.AddWork(args, start, trigger);
}

void NoExecuteTaintManager::CancelWorkWithEvent(const std::string& ns, const std::string& name) {
  // The key must have the form of WorkArgs::Key(). The event is sent only if the queue reports
  // that it cancelled something, so a pod with nothing armed gets none.
  if (queue_.CancelWork(ns + "/" + name)) EmitCancelPodDeletionEvent(ns, name);
}

void NoExecuteTaintManager::EmitPodDeletionEvent(const std::string& ns, const std::string& name) {
  Emit(ns, name, "Marking for deletion Pod " + ns + "/" + name);
}

void NoExecuteTaintManager::EmitCancelPodDeletionEvent(const std::string& ns, const std::string& name) {
  Emit(ns, name, "Cancelling deletion of Pod " + ns + "/" + name);
}

void NoExecuteTaintManager::Emit(const std::string& ns, const std::string& name, const std::string& message) {
  // Without a recorder, deletions and cancellations go on silently.
  if (!recorder_) return;
  v1::ObjectReference ref;
  ref.Kind = "Pod";
  ref.Name = name;
  ref.Namespace = ns;
  recorder_->Event(machinery::runtime::Object::From(ref), "Normal", "TaintManagerEviction", message);
}

std::pair<std::vector<v1::Pod>, Error> NoExecuteTaintManager::PodsAssignedToNode(const std::string& node) {
  auto [pods, err] = api_->ListPodsOnNode(node);
  for (int i = 0; err && i < kListRetries; ++i) {
    std::tie(pods, err) = api_->ListPodsOnNode(node);
    clock_->Sleep(std::chrono::milliseconds(100), stop_);
  }
  if (err) {
    return {{}, Error(base::Unavailable(fmt::format("Failed to get Pods assigned to node {}. Skipping update.", node)))};
  }
  return {std::move(pods), {}};
}

// Called by the queue on its pool. An error returned after the last try makes the queue arm the
// work again with back-off and a higher attempt number.
Error NoExecuteTaintManager::DeletePod(const WorkArgs& args, int attempt) {
  base::LogInfo("NoExecuteTaintManager is deleting Pod: {}", args.Key());
  // Recorded once: a retry of the same deletion is not a new one.
  if (attempt == 0) EmitPodDeletionEvent(args.Namespace, args.Name);
  Error err;
  for (int i = 0; i < kDeleteTries; ++i) {
    err = api_->DeletePod(args.Namespace, args.Name, std::nullopt);
    // Already gone is what the deletion wanted.
    if (!err || machinery::api::errors::IsNotFound(err)) return {};
    // The real clock is used even when another was injected: on a fake clock this pool thread
    // would wait until a test stepped it.
    base::clock::RealClock::Get().Sleep(std::chrono::milliseconds(10));
  }
  return err;
}

}  // namespace unicorv::pkg::controller::node
