/*
 * Builds the running parts of a pod scheduler from shared informers and a policy, and feeds them.
 * Watch events for assigned pods and for nodes go to the scheduler cache, while events for pods
 * without a node go to a FIFO queue. A Config ties these together: NextPod pops the queue, the
 * algorithm reads the cache, and Error sends a failed pod through a back-off timer and a fresh
 * read from the API server before it is queued again. The set of backing-off keys links the last
 * two paths, as events for a key in it are held off the queue. Construction goes through New, and
 * the stop source ends the queue, the waits and the retries.
 */
#include "plugin/pkg/scheduler/factory/factory.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <optional>
#include <vector>

#include "base/log.h"
#include "base/worker_pool.h"
#include "client/listers/apps/v1beta1/listers.h"
#include "client/listers/extensions/v1beta1/listers.h"
#include "client/tools/cache/listers.h"
#include "machinery/api/errors/errors.h"
#include "machinery/reflect/print.h"
#include "machinery/util/runtime/runtime.h"
#include "pkg/api/helper/helpers.h"
#include "plugin/pkg/scheduler/api/latest/latest.h"
#include "plugin/pkg/scheduler/api/validation/validation.h"
#include "plugin/pkg/scheduler/core/extender.h"
#include "plugin/pkg/scheduler/core/generic_scheduler.h"

namespace unicorv::plugin::pkg::scheduler::factory {

namespace metav1 = ::unicorv::machinery::apis::meta::v1;
namespace listers = ::unicorv::client::listers;
using algorithm::NodeRef;
using algorithm::PodRef;

namespace {

// A client key given inline never goes to the log.
void WithholdKey(api::ExtenderConfig& e) {
  // Overwrites the key in place, so both callers hand in a copy of the configuration and not the
  // one an extender is built from.
  if (e.TLSConfig && !e.TLSConfig->KeyData.empty()) e.TLSConfig->KeyData = "<redacted>";
}

// The extender's configuration with its field names.
std::string ExtenderConfigText(api::ExtenderConfig e) {
  WithholdKey(e);
  return machinery::reflect::FieldsText(e);
}

constexpr auto kAssumedPodTTL = std::chrono::seconds(30);
constexpr auto kInitialBackoff = std::chrono::seconds(1);
// Serves twice: as the limit given to PodBackoff, and as the cap on the pauses between failed
// reads in Retry.
constexpr auto kMaxBackoff = std::chrono::seconds(60);
constexpr auto kInitialGetWait = std::chrono::milliseconds(100);

// The reads of pods whose back-off ended: a few threads, as the client's
// rate limit paces them anyway.
base::WorkerPool& RetryPool() {
  // A function-local static, so one pool is made on first use and the factories of a process share
  // its four threads.
  static base::ProcessPool pool({.name = "sched-retries", .max_threads = 4});
  return pool.Get();
}

template <typename T>
std::shared_ptr<const T> Typed(const cache::Item& item) {
  // Gives null for an item without an object, for an empty reference and for an object of another
  // type, so callers need a single null test.
  const cache::ObjectRef* ref = item.object_ref();
  if (!ref || !*ref) return nullptr;
  const T* t = (*ref)->As<T>();
  // The aliasing constructor shares ownership with the item's reference while pointing at the
  // typed object: nothing is copied, and the object lives as long as the result does.
  return t ? std::shared_ptr<const T>(*ref, t) : nullptr;
}

// The object, or the last known state a tombstone carries.
template <typename T>
std::shared_ptr<const T> Unwrapped(const cache::Item& item) {
  // Deletions can arrive as a tombstone when the watch missed the actual delete event, so the
  // delete paths and AssignedLivePod read through this function.
  if (const auto* ts = item.tombstone()) return Typed<T>(ts->Obj);
  return Typed<T>(item);
}

// The type of what an event carries, as the refusal lines name it.
std::string TypeText(const cache::Item& item) {
  if (item.tombstone()) return "DeletedFinalStateUnknown";
  if (const auto* o = item.object(); o && !o->empty()) return o->TypeName();
  return "<nil>";
}

// What a refusal names: the object a tombstone carries, else the item.
std::string Carried(const cache::Item& item) {
  if (const auto* ts = item.tombstone()) return ts->Obj.Describe();
  return item.Describe();
}

// Succeeded and Failed are final phases, so such a pod neither needs a node nor counts against
// one.
bool Terminated(const v1::Pod& p) { return p.Status.Phase == "Succeeded" || p.Status.Phase == "Failed"; }

// Turns the listers' pair of value and error into a Result. The error is looked at first, so a
// list that came along with an error is dropped.
template <typename T>
base::Result<std::vector<std::shared_ptr<const T>>> Checked(std::pair<std::vector<std::shared_ptr<const T>>, cache::Error> r) {
  if (r.second) return r.second.ToStatus();
  return std::move(r.first);
}

// Lists pods from the scheduler cache and not from the informer's store, so plugins see the same
// pods as the algorithm that works on that cache.
class CachePodLister final : public algorithm::PodLister {
 public:
  explicit CachePodLister(std::shared_ptr<schedulercache::Cache> c) : c_(std::move(c)) {}
  base::Result<std::vector<PodRef>> List(const machinery::labels::Selector& s) const override { return c_->List(s); }

 private:
  std::shared_ptr<schedulercache::Cache> c_;
};

class SchedulableNodeLister final : public algorithm::NodeLister {
 public:
  explicit SchedulableNodeLister(listers::core::v1::NodeLister l) : l_(std::move(l)) {}
  base::Result<std::vector<NodeRef>> List() const override {
    UNICORV_ASSIGN_OR_RETURN(auto all, Checked(l_.List(machinery::labels::Selector::Everything())));
    std::vector<NodeRef> out;
    for (auto& n : all) {
      // The filter runs anew on each call, so a node that turns unready drops out of the next List
      // with no state to refresh here.
      if (NodeIsSchedulable(*n)) out.push_back(std::move(n));
    }
    return out;
  }

 private:
  listers::core::v1::NodeLister l_;
};

class ServiceListerOver final : public algorithm::ServiceLister {
 public:
  explicit ServiceListerOver(listers::core::v1::ServiceLister l) : l_(std::move(l)) {}
  base::Result<std::vector<algorithm::ServiceRef>> GetPodServices(const v1::Pod& pod) const override {
    auto [v, err] = l_.GetPodServices(pod);
    // A pod no service selects is no error here.
    if (err && err.ToStatus().code() != base::Code::kNotFound) return err.ToStatus();
    return v;
  }
  base::Result<std::vector<algorithm::ServiceRef>> List(const machinery::labels::Selector& s) const override {
    return Checked(l_.List(s));
  }

 private:
  listers::core::v1::ServiceLister l_;
};

class ControllerListerOver final : public algorithm::ControllerLister {
 public:
  explicit ControllerListerOver(listers::core::v1::ReplicationControllerLister l) : l_(std::move(l)) {}
  base::Result<std::vector<algorithm::ControllerRef>> GetPodControllers(const v1::Pod& pod) const override {
    auto [v, err] = l_.GetPodControllers(pod);
    // Same rule as for services: a pod that no controller matches is an ordinary case and must not
    // fail the scheduling attempt.
    if (err && err.ToStatus().code() != base::Code::kNotFound) return err.ToStatus();
    return v;
  }
  base::Result<std::vector<algorithm::ControllerRef>> List(const machinery::labels::Selector& s) const override {
    return Checked(l_.List(s));
  }

 private:
  listers::core::v1::ReplicationControllerLister l_;
};

class ReplicaSetListerOver final : public algorithm::ReplicaSetLister {
 public:
  explicit ReplicaSetListerOver(listers::extensions::v1beta1::ReplicaSetLister l) : l_(std::move(l)) {}
  base::Result<std::vector<algorithm::ReplicaSetRef>> GetPodReplicaSets(const v1::Pod& pod) const override {
    auto [v, err] = l_.GetPodReplicaSets(pod);
    // Not found again counts as a plain answer, since many pods belong to no replica set.
    if (err && err.ToStatus().code() != base::Code::kNotFound) return err.ToStatus();
    return v;
  }

 private:
  listers::extensions::v1beta1::ReplicaSetLister l_;
};

class StatefulSetListerOver final : public algorithm::StatefulSetLister {
 public:
  explicit StatefulSetListerOver(listers::apps::v1beta1::StatefulSetLister l) : l_(std::move(l)) {}
  base::Result<std::vector<algorithm::StatefulSetRef>> GetPodStatefulSets(const v1::Pod& pod) const override {
    auto [v, err] = l_.GetPodStatefulSets(pod);
    // Not found is tolerated here too; any other error reaches the caller.
    if (err && err.ToStatus().code() != base::Code::kNotFound) return err.ToStatus();
    return v;
  }

 private:
  listers::apps::v1beta1::StatefulSetLister l_;
};

class APIBinder final : public Binder {
 public:
  explicit APIBinder(std::shared_ptr<client::corvane::Clientset> c) : c_(std::move(c)) {}
  base::Status Bind(const v1::Binding& b) override {
    UNICORV_V(3)("Attempting to bind {} to {}", b.ObjectMeta.Name, b.Target.Name);
    // The binding is posted in the namespace of the binding itself, which therefore has to be the
    // pod's namespace.
    return c_->CoreV1()->Pods(b.ObjectMeta.Namespace).Bind(b).ToStatus();
  }

 private:
  std::shared_ptr<client::corvane::Clientset> c_;
};

// Hands the binding to an extender in place of the API server; CreateFromKeys picks it when an
// extender says it is a binder.
class ExtenderBinder final : public Binder {
 public:
  explicit ExtenderBinder(std::shared_ptr<algorithm::SchedulerExtender> e) : e_(std::move(e)) {}
  base::Status Bind(const v1::Binding& b) override { return e_->Bind(b); }

 private:
  std::shared_ptr<algorithm::SchedulerExtender> e_;
};

class APIConditionUpdater final : public PodConditionUpdater {
 public:
  explicit APIConditionUpdater(std::shared_ptr<client::corvane::Clientset> c) : c_(std::move(c)) {}
  base::Status Update(const v1::Pod& pod, const v1::PodCondition& condition) override {
    UNICORV_V(2)("Updating pod condition for {}/{} to ({}=={})", pod.ObjectMeta.Namespace, pod.ObjectMeta.Name,
                 condition.Type, condition.Status);
    // The pod is shared and const, so the condition is set on a copy and that copy is sent.
    v1::Pod copy = pod;
    // False means the condition was already as wanted. Returning here spares the API server a
    // status write each time the same pod fails for the same reason.
    if (!::unicorv::pkg::api::helper::UpdatePodCondition(&copy.Status, condition, metav1::Now())) return base::OkStatus();
    return c_->CoreV1()->Pods(copy.ObjectMeta.Namespace).UpdateStatus(copy).second.ToStatus();
  }

 private:
  std::shared_ptr<client::corvane::Clientset> c_;
};

std::shared_ptr<cache::ResourceEventHandlerFuncs> Funcs(std::function<void(const cache::Item&)> add,
                                                      std::function<void(const cache::Item&, const cache::Item&)> update,
                                                      std::function<void(const cache::Item&)> del) {
  auto h = std::make_shared<cache::ResourceEventHandlerFuncs>();
  h->AddFunc = std::move(add);
  h->UpdateFunc = std::move(update);
  h->DeleteFunc = std::move(del);
  return h;
}

// Reports the odd item and returns false, so a filter can return the call directly and the item is
// kept from its handler.
bool NotAPod(const cache::Item& item) {
  machinery::util::runtime::HandleError(
      base::InvalidArgument(fmt::format("unable to handle object in ConfigFactory: {}", TypeText(item))));
  return false;
}

}  // namespace

// Filter for the cache handler. Together with UnassignedLivePod it splits live pods by node name:
// a pod on "n1" passes here, one with an empty name passes there, and a terminated pod passes
// neither.
bool AssignedLivePod(const cache::Item& item) {
  auto p = Unwrapped<v1::Pod>(item);
  if (!p) return NotAPod(item);
  return !p->Spec.NodeName.empty() && !Terminated(*p);
}

bool UnassignedLivePod(const cache::Item& item) {
  auto p = Typed<v1::Pod>(item);
  if (!p) return NotAPod(item);
  return p->Spec.NodeName.empty() && !Terminated(*p);
}

// Ready must be "True", while OutOfDisk and NetworkUnavailable must be "False", so "Unknown" rules
// a node out in all three cases. A condition that is absent does not count against the node: with
// no conditions at all, Unschedulable alone decides.
bool NodeIsSchedulable(const v1::Node& node) {
  for (const auto& c : node.Status.Conditions) {
    if ((c.Type == "Ready" && c.Status != "True") || (c.Type == "OutOfDisk" && c.Status != "False") ||
        (c.Type == "NetworkUnavailable" && c.Status != "False")) {
      UNICORV_V(4)("Ignoring node {} with {} condition status {}", node.ObjectMeta.Name, c.Type, c.Status);
      return false;
    }
  }
  if (node.Spec.Unschedulable) {
    UNICORV_V(4)("Ignoring node {} since it is unschedulable", node.ObjectMeta.Name);
    return false;
  }
  return true;
}

std::shared_ptr<cache::SharedIndexInformer> NewPodInformer(std::shared_ptr<client::corvane::Clientset> cs,
                                                           base::clock::Duration resync) {
  // Finished pods are left out by the server, so they take no room in the store. A pod that
  // finishes while watched leaves the selection.
  const std::string selector = "status.phase!=Succeeded,status.phase!=Failed";
  auto lw = std::make_shared<cache::ListWatch>(
      [cs, selector](const metav1::ListOptions& o) {
        metav1::ListOptions opts = o;
        // Replaces any field selector in the passed options. List and watch must use the same one,
        // or the watch would report pods the list never held.
        opts.FieldSelector = selector;
        // An empty namespace asks for the pods of all namespaces.
        auto [list, err] = cs->CoreV1()->Pods("").List(opts);
        return std::pair{machinery::runtime::MakeObject(std::move(list)), err};
      },
      [cs, selector](const metav1::ListOptions& o) {
        metav1::ListOptions opts = o;
        opts.FieldSelector = selector;
        return cs->CoreV1()->Pods("").Watch(opts);
      });
  return std::make_shared<cache::SharedIndexInformer>(
      std::move(lw), machinery::reflect::TypeOf<v1::Pod>(), resync,
      cache::Indexers{{cache::kNamespaceIndex, cache::MetaNamespaceIndexFunc}}, base::SourceLocation::Current());
}

namespace {

// Takes the vector by value, so the callers' lists are filtered in place and the indexer's
// contents are untouched.
std::vector<PodRef> OnANode(std::vector<PodRef> pods) {
  std::erase_if(pods, [](const PodRef& p) { return p->Spec.NodeName.empty(); });
  return pods;
}

}  // namespace

std::pair<std::vector<PodRef>, cache::Error> AssignedPodNamespaceLister::List(
    const machinery::labels::Selector& selector) const {
  auto [pods, err] = l_.List(selector);
  // The error travels with whatever pods came back, so callers have to look at it before they
  // trust the list.
  return {OnANode(std::move(pods)), std::move(err)};
}

std::pair<PodRef, cache::Error> AssignedPodNamespaceLister::Get(const std::string& name) const {
  auto [pod, err] = l_.Get(name);
  if (err) return {nullptr, std::move(err)};
  // A pod that exists but has no node is reported as not found, in line with List, which leaves it
  // out.
  if (pod->Spec.NodeName.empty()) return {nullptr, cache::NotFoundError({"", "pods"}, name)};
  return {std::move(pod), {}};
}

std::pair<std::vector<PodRef>, cache::Error> AssignedPodLister::List(const machinery::labels::Selector& selector) const {
  auto [pods, err] = l_.List(selector);
  return {OnANode(std::move(pods)), std::move(err)};
}

// A timer's function runs under the clock's timer lock and takes `mu`:
// nothing calls the clock, nor stops or drops a timer, while holding `mu`.
struct ConfigFactory::Retries {
  // Pairs a timer with a flag its function sets on firing. The flag lets a later sweep find spent
  // timers without asking the clock, which must not be called under the lock.
  struct Armed {
    std::shared_ptr<std::atomic<bool>> fired;
    std::unique_ptr<base::clock::Timer> timer;
  };
  base::Mutex mu;
  base::CondVar idle;
  std::vector<Armed> armed GUARDED_BY(mu);
  size_t reading GUARDED_BY(mu) = 0;  // reads handed to the pool, not yet ended
  bool closed GUARDED_BY(mu) = false;  // JoinRetries: no timer is kept from then on
};

// Later initializers read args_ and clock_, so both must be declared ahead of the members that use
// them. Whatever needs a shared pointer to the factory waits for New.
ConfigFactory::ConfigFactory(FactoryArgs args)
    : args_(std::move(args)),
      clock_(args_.Clock ? args_.Clock : std::make_shared<base::clock::RealClock>()),
      node_lister_(args_.Informers->Core().V1().Nodes().Lister()),
      scheduled_pod_lister_(client::listers::core::v1::PodLister(args_.PodInformer->GetIndexer(), {"", "pods"})),
      weight_(args_.HardPodAffinitySymmetricWeight),
      backing_off_(std::make_shared<BackingOffSet>()),
      retries_(std::make_shared<Retries>()) {}

std::shared_ptr<ConfigFactory> ConfigFactory::New(FactoryArgs args) {
  auto f = std::shared_ptr<ConfigFactory>(new ConfigFactory(std::move(args)));
  auto* inf = f->args_.Informers;
  // The cache, the queue and the listers are set before any handler is registered, because
  // registering may bring events at once and the handlers use these members.
  f->cache_ = schedulercache::Cache::New(f->clock_, kAssumedPodTTL, f->stop_.get_token());
  f->queue_ = std::make_shared<cache::FIFO>(cache::MetaNamespaceKeyFunc);
  // The callback holds the queue and not the factory, so it makes no ownership cycle. Closing the
  // queue on stop lets a blocked NextPod come back with an empty item.
  f->close_queue_ = std::make_unique<std::stop_callback<std::function<void()>>>(
      f->stop_.get_token(), std::function<void()>([q = f->queue_] { q->Close(); }));
  f->pod_lister_ = std::make_shared<CachePodLister>(f->cache_);
  f->schedulable_nodes_ = std::make_shared<SchedulableNodeLister>(f->node_lister_);
  f->service_lister_ = std::make_shared<ServiceListerOver>(inf->Core().V1().Services().Lister());
  f->controller_lister_ = std::make_shared<ControllerListerOver>(inf->Core().V1().ReplicationControllers().Lister());
  f->replica_set_lister_ = std::make_shared<ReplicaSetListerOver>(inf->Extensions().V1beta1().ReplicaSets().Lister());
  f->stateful_set_lister_ = std::make_shared<StatefulSetListerOver>(inf->Apps().V1beta1().StatefulSets().Lister());
  f->node_info_ = std::make_shared<predicates::CachedNodeInfo>(f->node_lister_);
  f->pv_info_ = std::make_shared<predicates::CachedPersistentVolumeInfo>(inf->Core().V1().PersistentVolumes().Lister());
  f->pvc_info_ =
      std::make_shared<predicates::CachedPersistentVolumeClaimInfo>(inf->Core().V1().PersistentVolumeClaims().Lister());

  // The informers can outlive the factory, so handlers hold a weak pointer. Once the factory is
  // gone, lock() gives null and the event is dropped; otherwise the factory stays alive until the
  // handler returns.
  std::weak_ptr<ConfigFactory> weak = f;
  auto with = [weak](auto fn) {
    return [weak, fn](const auto&... a) {
      if (auto self = weak.lock()) fn(*self, a...);
    };
  };
  // The pod informer carries two filtered handlers: this one keeps the cache, the next one the
  // queue. A null old or new item tells OnCachePod which kind of event it has.
  f->args_.PodInformer->AddEventHandler(std::make_shared<cache::FilteringResourceEventHandler>(
      AssignedLivePod, Funcs(with([](ConfigFactory& s, const cache::Item& o) { s.OnCachePod(nullptr, &o); }),
                      with([](ConfigFactory& s, const cache::Item& o, const cache::Item& n) { s.OnCachePod(&o, &n); }),
                      with([](ConfigFactory& s, const cache::Item& o) { s.OnCachePod(&o, nullptr); }))));
  f->args_.PodInformer->AddEventHandler(std::make_shared<cache::FilteringResourceEventHandler>(
      UnassignedLivePod, Funcs(with([](ConfigFactory& s, const cache::Item& o) { s.OnQueueAdd(o); }),
                        with([](ConfigFactory& s, const cache::Item&, const cache::Item& n) { s.OnQueueUpdate(n); }),
                        with([](ConfigFactory& s, const cache::Item& o) { s.OnQueueDelete(o); }))));
  // Nodes are not filtered here, so the cache also holds unschedulable ones; SchedulableNodeLister
  // does the sorting out when nodes are listed.
  inf->Core().V1().Nodes().Informer()->AddEventHandlerWithResyncPeriod(
      Funcs(with([](ConfigFactory& s, const cache::Item& o) { s.OnCacheNode(nullptr, &o); }),
            with([](ConfigFactory& s, const cache::Item& o, const cache::Item& n) { s.OnCacheNode(&o, &n); }),
            with([](ConfigFactory& s, const cache::Item& o) { s.OnCacheNode(&o, nullptr); })),
      base::clock::Duration(0));
  return f;
}

ConfigFactory::~ConfigFactory() {
  // Must come before the join: a read that keeps failing leaves its loop only on a stop, and
  // JoinRetries waits for every running read.
  stop_.request_stop();
  JoinRetries();
}

void ConfigFactory::JoinRetries() {
  std::vector<Retries::Armed> armed;
  {
    base::MutexLock l(retries_->mu);
    retries_->closed = true;
    // The timers are swapped out under the lock but destroyed after it is released, since a timer
    // function takes the same lock.
    armed.swap(retries_->armed);
  }
  armed.clear();  // stops the timers; one that fired has handed its read on
  // Waits for reads already handed to the pool, including those still queued there. With none
  // pending the count is 0 and the wait ends at once.
  base::MutexLock l(retries_->mu);
  retries_->idle.Wait(l, [&]() REQUIRES(retries_->mu) { return retries_->reading == 0; });
}

bool ConfigFactory::BackingOff(const std::string& key) const {
  base::MutexLock l(backing_off_->mu);
  return backing_off_->keys.count(key) > 0;
}

void ConfigFactory::OnQueueAdd(const cache::Item& item) {
  auto key = cache::MetaNamespaceKeyFunc(item);
  // An item whose key cannot be formed is not dropped here; it goes on to the queue, whose error
  // is then reported.
  if (key.ok() && BackingOff(*key)) return;  // the retry queues it when its back-off ends
  if (auto st = queue_->Add(item); !st.ok()) {
    machinery::util::runtime::HandleError(base::InvalidArgument(fmt::format("unable to queue {}: {}", TypeText(item), st.message())));
  }
}

void ConfigFactory::OnQueueUpdate(const cache::Item& item) {
  auto key = cache::MetaNamespaceKeyFunc(item);
  // The skipped update is not needed: the retry removes the key first and then reads the pod from
  // the server, so it picks up the newer state.
  if (key.ok() && BackingOff(*key)) return;
  if (auto st = queue_->Update(item); !st.ok()) {
    machinery::util::runtime::HandleError(
        base::InvalidArgument(fmt::format("unable to update {}: {}", TypeText(item), st.message())));
  }
}

// Deletions are not held back by a back-off. If the pod's retry is still pending, its read later
// finds the pod gone and ends there.
void ConfigFactory::OnQueueDelete(const cache::Item& item) {
  if (auto st = queue_->Delete(item); !st.ok()) {
    machinery::util::runtime::HandleError(
        base::InvalidArgument(fmt::format("unable to dequeue {}: {}", TypeText(item), st.message())));
  }
}

// Refills the cache from the informers' stores when it reports that it no longer agrees with the
// events it gets.
void ConfigFactory::RebuildCache() {
  std::vector<NodeRef> nodes;
  auto [all_nodes, nerr] = node_lister_.List(machinery::labels::Selector::Everything());
  if (!nerr) nodes = std::move(all_nodes);
  std::vector<PodRef> pods;
  for (const auto& item : args_.PodInformer->GetStore()->List()) {
    auto p = Typed<v1::Pod>(item);
    // Same rule as AssignedLivePod, but items that are not pods are passed over without a report.
    if (p && !p->Spec.NodeName.empty() && !Terminated(*p)) pods.push_back(std::move(p));
  }
  cache_->Rebuild(nodes, pods);
  base::LogWarning("scheduler cache rebuilt from {} nodes and {} assigned pods", nodes.size(), pods.size());
}

// The pointers tell the event: null and new is an add, old and new an update, old and null a
// delete. Items of another type are logged and leave the cache as it was.
void ConfigFactory::OnCachePod(const cache::Item* old_item, const cache::Item* new_item) {
  base::Status st;
  if (old_item && new_item) {
    auto o = Typed<v1::Pod>(*old_item);
    auto n = Typed<v1::Pod>(*new_item);
    if (!o) return base::LogError("cannot convert oldObj to *v1.Pod: {}", old_item->Describe());
    if (!n) return base::LogError("cannot convert newObj to *v1.Pod: {}", new_item->Describe());
    st = cache_->UpdatePod(*o, n);
    if (!st.ok()) base::LogError("scheduler cache UpdatePod failed: {}", st.message());
  } else if (new_item) {
    auto n = Typed<v1::Pod>(*new_item);
    if (!n) return base::LogError("cannot convert to *v1.Pod: {}", new_item->Describe());
    st = cache_->AddPod(n);
    if (!st.ok()) base::LogError("scheduler cache AddPod failed: {}", st.message());
  } else if (old_item) {
    // Only the delete branch unwraps tombstones, as only a deletion can bring one.
    auto o = Unwrapped<v1::Pod>(*old_item);
    if (!o) return base::LogError("cannot convert to *v1.Pod: {}", Carried(*old_item));
    st = cache_->RemovePod(*o);
    if (!st.ok()) base::LogError("scheduler cache RemovePod failed: {}", st.message());
  }
  // Each branch leaves its status in st, so an inconsistency found by an add, an update or a
  // removal leads to the same rebuild. Other errors are just logged.
  if (base::Is(st, schedulercache::kErrCacheInconsistent)) RebuildCache();
}

// Reads the null pointers as OnCachePod does. Failures are logged and do not cause a rebuild.
void ConfigFactory::OnCacheNode(const cache::Item* old_item, const cache::Item* new_item) {
  if (old_item && new_item) {
    auto o = Typed<v1::Node>(*old_item);
    auto n = Typed<v1::Node>(*new_item);
    if (!o) return base::LogError("cannot convert oldObj to *v1.Node: {}", old_item->Describe());
    if (!n) return base::LogError("cannot convert newObj to *v1.Node: {}", new_item->Describe());
    if (auto st = cache_->UpdateNode(*o, n); !st.ok()) base::LogError("scheduler cache UpdateNode failed: {}", st.message());
  } else if (new_item) {
    auto n = Typed<v1::Node>(*new_item);
    if (!n) return base::LogError("cannot convert to *v1.Node: {}", new_item->Describe());
    if (auto st = cache_->AddNode(n); !st.ok()) base::LogError("scheduler cache AddNode failed: {}", st.message());
  } else if (old_item) {
    auto o = Unwrapped<v1::Node>(*old_item);
    if (!o) return base::LogError("cannot convert to *v1.Node: {}", Carried(*old_item));
    if (auto st = cache_->RemoveNode(*o); !st.ok()) base::LogError("scheduler cache RemoveNode failed: {}", st.message());
  }
}

// Gathers the listers plugins are built with. NodeLister shows schedulable nodes only, while
// NodeInfo looks nodes up among all of them. CreateFromKeys checks the weight before calling this,
// so the cast to int cannot lose anything.
PluginFactoryArgs ConfigFactory::PluginArgs() const {
  PluginFactoryArgs a;
  a.PodLister = pod_lister_;
  a.ServiceLister = service_lister_;
  a.ControllerLister = controller_lister_;
  a.ReplicaSetLister = replica_set_lister_;
  a.StatefulSetLister = stateful_set_lister_;
  a.NodeLister = schedulable_nodes_;
  a.NodeInfo = node_info_;
  a.PVInfo = pv_info_;
  a.PVCInfo = pvc_info_;
  a.HardPodAffinitySymmetricWeight = static_cast<int>(weight_);  // in 1-100 by then
  return a;
}

// A provider is a named pair of key sets, so an unknown name fails here before anything is built.
// No extenders take part on this path.
base::Result<Config> ConfigFactory::CreateFromProvider(const std::string& name) {
  UNICORV_V(2)("Creating scheduler from algorithm provider '{}'", name);
  UNICORV_ASSIGN_OR_RETURN(auto provider, Plugins().GetAlgorithmProvider(name));
  return CreateFromKeys(provider.FitPredicateKeys, provider.PriorityFunctionKeys, {});
}

base::Result<Config> ConfigFactory::CreateFromConfig(const api::Policy& policy) {
  // Encoding costs work, so it is done only when the level is on. It comes before validation,
  // which means a refused policy still shows up in the log.
  if (base::VEnabled(2)) {
    api::Policy shown = policy;
    for (auto& e : shown.ExtenderConfigs) WithholdKey(e);
    auto text = api::latest::EncodePolicy(shown);
    base::LogInfo("Creating scheduler from configuration: {}", text.ok() ? *text : text.status().message());
  }
  if (auto err = api::validation::ValidatePolicy(policy)) return err.ToStatus();
  PolicyPlugins plugins;
  // Sets keep each name once, so two entries that resolve to the same name give one key.
  std::set<std::string> predicate_keys, priority_keys;
  for (const auto& p : policy.Predicates) {
    UNICORV_V(2)("Registering predicate: {}", p.Name);
    UNICORV_ASSIGN_OR_RETURN(auto name, Plugins().AddCustomFitPredicate(p, &plugins));
    predicate_keys.insert(name);
  }
  for (const auto& p : policy.Priorities) {
    UNICORV_V(2)("Registering priority: {}", p.Name);
    UNICORV_ASSIGN_OR_RETURN(auto name, Plugins().AddCustomPriorityFunction(p, &plugins));
    priority_keys.insert(name);
  }
  std::vector<std::shared_ptr<algorithm::SchedulerExtender>> extenders;
  for (const auto& e : policy.ExtenderConfigs) {
    UNICORV_V(2)("Creating extender with config {}", ExtenderConfigText(e));
    UNICORV_ASSIGN_OR_RETURN(auto ext, core::NewHTTPExtender(e));
    extenders.push_back(std::move(ext));
  }
  // CreateFromKeys reads the weight from the member, so the policy's value is stored first and put
  // back on failure. With 10 in place and 50 in the policy, a failed build returns to 10, while a
  // successful one leaves 50 for later calls. A policy value of 0 keeps the present weight.
  const int64_t before = weight_;
  if (policy.HardPodAffinitySymmetricWeight != 0) weight_ = policy.HardPodAffinitySymmetricWeight;
  auto config = CreateFromKeys(predicate_keys, priority_keys, std::move(extenders), &plugins);
  if (!config.ok()) weight_ = before;
  return config;
}

base::Result<Config> ConfigFactory::CreateFromKeys(const std::set<std::string>& predicate_keys,
                                                   const std::set<std::string>& priority_keys,
                                                   std::vector<std::shared_ptr<algorithm::SchedulerExtender>> extenders,
                                                   const PolicyPlugins* plugins) {
  // Each name set as a map of empty members, "map[a:{} b:{}]".
  const auto as_set = [](const std::set<std::string>& names) {
    std::string out = "map[";
    // The prefix "map[" is 4 characters long, so a longer text means a name is already there and a
    // space is due. For a and b the text grows from "map[" to "map[a:{}" and then to "map[a:{}
    // b:{}]".
    for (const auto& n : names) out += (out.size() > 4 ? " " : "") + n + ":{}";
    return out + "]";
  };
  UNICORV_V(2)("Creating scheduler with fit predicates '{}' and priority functions '{}", as_set(predicate_keys),
               as_set(priority_keys));
  // Both ends are allowed: 1 and 100 pass, 0 and 101 are refused. Nothing has been built by this
  // point.
  if (weight_ < 1 || weight_ > 100) {
    return base::InvalidArgument(
        fmt::format("invalid hardPodAffinitySymmetricWeight: {}, must be in the range 1-100", weight_));
  }
  const PluginFactoryArgs args = PluginArgs();
  auto& reg = Plugins();
  UNICORV_ASSIGN_OR_RETURN(auto preds, reg.GetFitPredicateFunctions(predicate_keys, args, plugins));
  UNICORV_ASSIGN_OR_RETURN(auto prios, reg.GetPriorityFunctionConfigs(priority_keys, args, plugins));
  auto priority_meta = reg.GetPriorityMetadataProducer(args);
  auto predicate_meta = reg.GetPredicateMetadataProducer(args);

  Config c;
  c.SchedulerCache = cache_;
  c.NodeLister = schedulable_nodes_;
  c.Binder = std::make_shared<APIBinder>(args_.Client);
  // The first extender that is a binder wins, and without one the API binder stays. The loop has
  // to run before the extenders are moved into the algorithm below.
  for (const auto& e : extenders) {
    if (e->IsBinder()) {
      c.Binder = std::make_shared<ExtenderBinder>(e);
      break;
    }
  }
  c.Algorithm = std::make_shared<core::GenericScheduler>(cache_, std::move(preds), std::move(predicate_meta),
                                                         std::move(prios), std::move(priority_meta), std::move(extenders));
  c.PodConditionUpdater = std::make_shared<APIConditionUpdater>(args_.Client);
  // The closures hold the factory weakly, so a Config that is kept around does not keep the
  // factory alive.
  std::weak_ptr<ConfigFactory> weak = shared_from_this();
  c.NextPod = [weak]() -> PodRef {
    auto self = weak.lock();
    if (!self) return nullptr;
    // Pops until a pod this scheduler answers for turns up. Pods meant for another scheduler leave
    // the queue and are not put back. A null result means the factory stopped or is gone.
    while (!self->stop_.stop_requested()) {
      cache::Item item = cache::Pop(*self->queue_);
      if (item.empty()) return nullptr;
      auto pod = Typed<v1::Pod>(item);
      if (pod && self->ResponsibleForPod(*pod)) {
        UNICORV_V(4)("About to try and schedule pod {}", pod->ObjectMeta.Name);
        return pod;
      }
    }
    return nullptr;
  };
  c.WaitForCacheSync = [weak]() {
    auto self = weak.lock();
    if (!self) return false;
    // Waits for the pod informer alone, and gives up when the stop token fires.
    auto inf = self->args_.PodInformer;
    return cache::WaitForCacheSync(self->stop_.get_token(), {[inf] { return inf->HasSynced(); }});
  };
  // Each Config gets its own back-off record, while the set of backing-off keys belongs to the
  // factory and is shared.
  c.Error = MakeDefaultErrorFunc(std::make_shared<util::PodBackoff>(clock_, kInitialBackoff, kMaxBackoff));
  c.Stop = stop_.get_token();
  c.Clock = clock_;
  return c;
}

std::function<void(const PodRef&, const base::Status&)> ConfigFactory::MakeDefaultErrorFunc(
    std::shared_ptr<util::PodBackoff> backoff) {
  std::weak_ptr<ConfigFactory> weak = shared_from_this();
  return [weak, backoff](const PodRef& pod, const base::Status& err) {
    auto self = weak.lock();
    if (!self) return;
    const auto& m = pod->ObjectMeta;
    if (base::Is(err, core::kErrNoNodesAvailable)) {
      UNICORV_V(4)("Unable to schedule {} {}: no nodes are registered to the cluster; waiting", m.Namespace, m.Name);
    } else if (base::Is(err, core::kErrFit)) {
      UNICORV_V(4)("Unable to schedule {} {}: no fit: {}; waiting", m.Namespace, m.Name, err.message());
    } else {
      base::LogError("Error scheduling {} {}: {}; retrying", m.Namespace, m.Name, err.message());
    }
    // Clears out old entries on each failure, so the record needs no thread of its own to stay
    // small.
    backoff->Gc();
    const std::string key = m.Namespace + "/" + m.Name;
    {
      base::MutexLock l(self->backing_off_->mu);
      // The key goes in before the timer is armed. If it went in afterwards, a short timer could
      // fire and erase it first, and the late insert would then hold off the pod's events with no
      // retry left to remove it.
      self->backing_off_->keys.insert(key);
    }
    auto entry = backoff->GetEntry({m.Namespace, m.Name});
    std::optional<base::clock::Duration> wait = entry->Begin(backoff->MaxDuration());
    // No value means an earlier failure of this pod is still waiting. That retry will remove the
    // key, so it is left in place here.
    if (!wait) {
      base::LogWarning("Request for pod {} already in flight, abandoning", key);
      return;
    }
    // The timer gets shared handles to what the read needs and not the factory itself; otherwise
    // an armed timer would keep the factory from being destroyed.
    RetryEnv env{self->args_.Client, self->queue_, self->clock_, self->backing_off_, self->stop_.get_token()};
    auto fired = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<Retries> r = self->retries_;
    auto timer = self->clock_->AfterFunc(*wait, [r, fired, env = std::move(env), pod, entry, key] {
      fired->store(true);
      base::MutexLock l(r->mu);
      // Counted before the hand-over and under the lock, so JoinRetries cannot see 0 while a read
      // is on its way to the pool.
      ++r->reading;
      bool taken = RetryPool().TrySubmit([r, env, pod, entry] {
        // The read waits on the API server, never on another read: reads
        // that wait for a busy server queue behind the pool's four threads
        // instead of each starting one.
        base::WorkerPool::WaitsOnOthers on_the_server;
        // Ended before the read, because the read may queue the pod at once. If the pod then
        // failed again with the entry still open, Begin would give no value and that failure would
        // get no retry.
        entry->End();
        Retry(env, pod);
        base::MutexLock l(r->mu);
        if (--r->reading == 0) r->idle.NotifyAll();
      });
      // A refused read undoes its bookkeeping: the entry is closed, the count goes back and the
      // key is erased, so later watch events can queue the pod again.
      if (!taken) {
        base::LogError("Retry of pod {} refused: too many queued", key);
        entry->End();
        // No notification is needed: the lock has been held since the count went up, so no waiter
        // saw the higher number.
        --r->reading;
        // Taken while the retries lock is held. Code that holds the key set's lock must therefore
        // never go on to take the retries lock.
        base::MutexLock bl(env.backing_off->mu);
        env.backing_off->keys.erase(key);
      }
    });
    std::vector<Retries::Armed> ended;  // stopped once the lock is let go
    // Declared after the vector above, so it is destroyed first: the lock is released and then the
    // timers in the vector are dropped.
    base::MutexLock l(r->mu);
    // Moves spent timers to the back. With three timers of which two have fired, one stays in the
    // list and two go to the other vector, which keeps the list from growing with every failure.
    auto over = std::partition(r->armed.begin(), r->armed.end(), [](const auto& a) { return !a.fired->load(); });
    std::move(over, r->armed.end(), std::back_inserter(ended));
    r->armed.erase(over, r->armed.end());
    // JoinRetries has already emptied the list and nothing would collect this timer, so it is
    // dropped on return instead of being stored.
    if (r->closed) {
      ended.push_back({std::move(fired), std::move(timer)});
    } else {
      r->armed.push_back({std::move(fired), std::move(timer)});
    }
  };
}

void ConfigFactory::Retry(const RetryEnv& env, PodRef pod) {
  const auto& m = pod->ObjectMeta;
  const std::string key = m.Namespace + "/" + m.Name;
  {
    base::MutexLock l(env.backing_off->mu);
    // Erased before the read. Erased after it, an update arriving in between would be skipped
    // while the read already held the older state, and the change would be missed.
    env.backing_off->keys.erase(key);
  }
  base::clock::Duration wait = kInitialGetWait;
  while (!env.stop.stop_requested()) {
    auto [fresh, err] = env.client->CoreV1()->Pods(m.Namespace).Get(m.Name, {});
    if (!err) {
      // A pod that was given a node in the meantime needs no scheduling. Otherwise it is added
      // only if absent, so a version that a watch event has already queued stays.
      if (fresh.Spec.NodeName.empty()) {
        (void)env.queue->AddIfNotPresent(cache::Item(machinery::runtime::MakeObject(std::move(fresh))));
      }
      return;
    }
    // The pod was deleted during its back-off; trying again could not succeed.
    if (machinery::api::errors::IsNotFound(err)) {
      base::LogWarning("A pod {} no longer exists", key);
      return;
    }
    base::LogError("Error getting pod {} for retry: {}; retrying...", key, err.Text());
    // Doubled before it is used, so the first pause is 200 ms, then 400 ms, 800 ms and so on. The
    // ninth is 51.2 s; the tenth would be 102.4 s and is cut to 60 s, where it stays.
    wait = std::min<base::clock::Duration>(2 * wait, kMaxBackoff);
    // The sleep watches the stop token, so the destructor need not sit out a pause of up to a
    // minute.
    if (!env.clock->Sleep(wait, env.stop)) return;
  }
}

}  // namespace unicorv::plugin::pkg::scheduler::factory
