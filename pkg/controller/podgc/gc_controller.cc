/*
 * Runs the periodic pass that force-deletes leftover pods, and adapts the clientset to the few API
 * calls it needs. Start hands GC to the shared worker runner, which repeats it every
 * `options_.period`. A pass takes one list of pods from the lister and gives it to the terminated,
 * orphaned and unscheduled-terminating steps in turn, and their deletes all go through DeletePod.
 * Only the terminated step uses several threads, and it joins them before the next step begins. A
 * failed delete is reported and the pass goes on.
 */
#include "pkg/controller/podgc/gc_controller.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "base/log.h"
#include "base/worker_pool.h"
#include "machinery/util/runtime/runtime.h"
#include "pkg/controller/controller_utils.h"
#include "pkg/controller/rate_limiter_metric.h"

namespace unicorv::pkg::controller::podgc {

namespace metav1 = ::unicorv::machinery::apis::meta::v1;

namespace {

class ClientsetAPI final : public API {
 public:
  explicit ClientsetAPI(std::shared_ptr<client::corvane::Clientset> cs) : cs_(std::move(cs)) {}
  Error ForceDeletePod(const std::string& ns, const std::string& name) override {
    metav1::DeleteOptions o;
    // Zero has to be set explicitly: with the field unset the pod's own grace period applies, and
    // a pod whose node is gone has no kubelet left to finish a graceful deletion.
    o.GracePeriodSeconds = 0;
    return cs_->CoreV1()->Pods(ns).Delete(name, &o);
  }
  std::pair<std::vector<std::string>, Error> ListNodeNames() override {
    auto [list, err] = cs_->CoreV1()->Nodes().List({});
    std::vector<std::string> names;
    // On a failed list the names come back beside the error, so a caller must test the error
    // before using them.
    for (const auto& n : list.Items) names.push_back(n.ObjectMeta.Name);
    return {names, err};
  }

 private:
  std::shared_ptr<client::corvane::Clientset> cs_;
};

void Report(const Error& err) { machinery::util::runtime::HandleError(err.ToStatus()); }

}  // namespace

std::shared_ptr<API> NewAPI(std::shared_ptr<client::corvane::Clientset> cs) {
  return std::make_shared<ClientsetAPI>(std::move(cs));
}

// A strict ordering, as std::sort requires. Namespaces are not compared, so pods with the same
// name and time in two namespaces count as equivalent.
bool ByCreationTimestamp(const v1::Pod& a, const v1::Pod& b) {
  const auto& ta = a.ObjectMeta.CreationTimestamp;
  const auto& tb = b.ObjectMeta.CreationTimestamp;
  if (ta.Equal(tb)) return a.ObjectMeta.Name < b.ObjectMeta.Name;
  return ta.Before(tb);
}

PodGCController::PodGCController(std::shared_ptr<API> api, client::listers::core::v1::PodLister lister,
                                 std::function<bool()> synced, int terminated_pod_threshold, Options options)
    : api_(std::move(api)),
      lister_(std::move(lister)),
      synced_(std::move(synced)),
      threshold_(terminated_pod_threshold),
      options_(options) {}

std::shared_ptr<PodGCController> NewPodGC(std::shared_ptr<client::corvane::Clientset> client,
                                          client::informers::SharedInformerFactory& factory,
                                          int terminated_pod_threshold, Options options) {
  if (client) RegisterRateLimiterMetric("gc_controller", client.get());
  auto pods = factory.Core().V1().Pods();
  auto informer = pods.Informer();
  return std::make_shared<PodGCController>(NewAPI(client), pods.Lister(), [informer] { return informer->HasSynced(); },
                                           terminated_pod_threshold, options);
}

std::shared_ptr<StartedWorkers> PodGCController::Start(std::stop_token stop) {
  auto& clk = options_.clock ? *options_.clock : base::clock::RealClock::Get();
  // The periodic function holds a bare `this`, so whoever calls Start must keep the controller
  // alive until Wait returns. Run meets this by waiting inside the call.
  return StartWorkers({.starting = "Starting GC controller",
                       .shutting = "Shutting down GC controller",
                       .cache = "GC",
                       .synced = {synced_},
                       .every = {{[this] {
                                    // Deletes through the API server.
                                    base::WorkerPool::Blocking blocking;
                                    GC();
                                  },
                                  options_.period}}},
                      stop, clk);
}

void PodGCController::Run(std::stop_token stop) { Start(stop)->Wait(); }

Error PodGCController::DeletePod(const std::string& ns, const std::string& name) {
  base::LogInfo("PodGC is force deleting Pod: {}:{}", ns, name);
  return api_->ForceDeletePod(ns, name);
}

// The steps share one snapshot that deletions do not change, so a pod that fits two steps is
// deleted twice in a pass. If the list fails, the whole pass is skipped.
void PodGCController::GC() {
  auto [pods, err] = lister_.List(machinery::labels::Selector::Everything());
  if (err) {
    base::LogError("Error while listing all Pods: {}", err.Text());
    return;
  }
  if (threshold_ > 0) GCTerminated(pods);
  GCOrphaned(pods);
  GCUnscheduledTerminating(pods);
}

void PodGCController::GCTerminated(const std::vector<std::shared_ptr<const v1::Pod>>& pods) {
  std::vector<std::shared_ptr<const v1::Pod>> terminated;
  for (const auto& p : pods) {
    const auto& phase = p->Status.Phase;
    // Terminated is decided by exclusion, so an empty or unfamiliar phase counts as well as
    // Succeeded and Failed.
    if (phase != "Pending" && phase != "Running" && phase != "Unknown") terminated.push_back(p);
  }
  std::sort(terminated.begin(), terminated.end(),
            [](const auto& a, const auto& b) { return ByCreationTimestamp(*a, *b); });
  // Signed arithmetic matters here: 2 terminated pods under a threshold of 5 give -3 and end the
  // step, where unsigned subtraction would wrap to a huge count.
  int64_t n = static_cast<int64_t>(terminated.size()) - threshold_;
  if (n <= 0) return;
  base::LogInfo("garbage collecting {} pods", n);
  // A bounded pool, joined before the pass goes on.
  std::atomic<int64_t> next{0};
  // At least one worker, and no more than there are pods: 3 pods with 8 allowed start 3 threads,
  // and a setting of 0 still starts one.
  int workers = static_cast<int>(std::min<int64_t>(std::max(options_.delete_workers, 1), n));
  // Declared after `next` and `terminated`, which the threads use by reference. The vector is
  // destroyed first, and each jthread joins on destruction, so both outlive the threads.
  std::vector<std::jthread> pool;
  for (int w = 0; w < workers; ++w) {
    pool.emplace_back([&] {
      // fetch_add gives each index to exactly one worker. The list is sorted oldest first, so
      // indexes 0 to n-1 are the pods to remove; a worker ends on drawing an index of n or more.
      for (int64_t i; (i = next.fetch_add(1)) < n;) {
        const auto& p = *terminated[static_cast<size_t>(i)];
        if (auto e = DeletePod(p.ObjectMeta.Namespace, p.ObjectMeta.Name)) Report(e);
      }
    });
  }
}

void PodGCController::GCOrphaned(const std::vector<std::shared_ptr<const v1::Pod>>& pods) {
  UNICORV_V(4)("GC'ing orphaned");
  auto [names, err] = api_->ListNodeNames();
  // Without a node list every bound pod would look orphaned, so the step ends here.
  if (err) return;
  std::set<std::string> nodes(names.begin(), names.end());
  for (const auto& p : pods) {
    const auto& node = p->Spec.NodeName;
    // The nodes are read after the pods were listed, so a node added before the pod list is not
    // missed merely because of the order. Pods without a node are left to
    // GCUnscheduledTerminating.
    if (node.empty() || nodes.count(node)) continue;
    UNICORV_V(2)("Found orphaned Pod {} assigned to the Node {}. Deleting.", p->ObjectMeta.Name, node);
    if (auto e = DeletePod(p->ObjectMeta.Namespace, p->ObjectMeta.Name)) {
      Report(e);
    } else {
      base::LogInfo("Forced deletion of orphaned Pod {} succeeded", p->ObjectMeta.Name);
    }
  }
}

void PodGCController::GCUnscheduledTerminating(const std::vector<std::shared_ptr<const v1::Pod>>& pods) {
  UNICORV_V(4)("GC'ing unscheduled pods which are terminating.");
  for (const auto& p : pods) {
    if (!p->ObjectMeta.DeletionTimestamp || !p->Spec.NodeName.empty()) continue;
    UNICORV_V(2)("Found unscheduled terminating Pod {} not assigned to any Node. Deleting.", p->ObjectMeta.Name);
    if (auto e = DeletePod(p->ObjectMeta.Namespace, p->ObjectMeta.Name)) {
      Report(e);
    } else {
      base::LogInfo("Forced deletion of unscheduled terminating Pod {} succeeded", p->ObjectMeta.Name);
    }
  }
}

}  // namespace unicorv::pkg::controller::podgc
