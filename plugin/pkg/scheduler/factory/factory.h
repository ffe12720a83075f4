// The configuration factory: connects one scheduler to the cluster. Pods
// with a node go into the scheduler cache, pods without one wait in a FIFO
// queue, nodes go into the cache; on request it builds the loop's Config
// from an algorithm provider or a policy (predicates, priorities and
// extenders from the plugin registry), with the binder, the condition
// updater, the next-pod function and the error function that requeues a
// failed pod after its back-off.
//
// While a pod backs off, its informer events do not queue it (a status
// update of the failure would otherwise bring it back at once); the retry
// at the end of the back-off reads it fresh and queues it.
//
//   auto f = ConfigFactory::New({.SchedulerName = "default-scheduler", .Client = cs,
//                                .PodInformer = pods, .Informers = &shared, .HardPodAffinitySymmetricWeight = 1});
//   auto config = f->CreateFromProvider("DefaultProvider");
//
// Thread safety: the informers' handlers, the loop and the retry threads
// use it at once; the cache and the queue guard themselves.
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
#include "client/corvane/clientset.h"
#include "client/informers/factory.h"
#include "client/listers/core/v1/listers.h"
#include "client/tools/cache/delta_fifo.h"
#include "client/tools/cache/shared_informer.h"
#include "plugin/pkg/scheduler/factory/plugins.h"
#include "plugin/pkg/scheduler/scheduler.h"
#include "plugin/pkg/scheduler/util/backoff_utils.h"

namespace unicorv::plugin::pkg::scheduler::factory {

namespace cache = ::unicorv::client::tools::cache;
namespace v1 = ::unicorv::pkg::api::v1;

struct FactoryArgs {
  std::string SchedulerName;
  std::shared_ptr<client::corvane::Clientset> Client;
  // The scheduler's own pod informer (NewPodInformer).
  std::shared_ptr<cache::SharedIndexInformer> PodInformer;
  // Nodes, volumes, claims, controllers, replica sets, stateful sets, services.
  client::informers::SharedInformerFactory* Informers = nullptr;
  // Checked against 1-100 when a configuration is built, at full width: a
  // value out of range is refused, never cut down into it.
  int64_t HardPodAffinitySymmetricWeight = 1;
  std::shared_ptr<base::clock::Clock> Clock;  // null: the real one
};

// A list-watch of every live pod (phase neither Succeeded nor Failed),
// indexed by namespace.
std::shared_ptr<cache::SharedIndexInformer> NewPodInformer(std::shared_ptr<client::corvane::Clientset> client,
                                                           base::clock::Duration resync);

// The two views of the pod informer: a live pod (phase neither Succeeded nor
// Failed) with a node goes to the cache, one without a node to the queue.
// A deletion tombstone counts by the pod it carries for the cache only;
// anything else is reported and belongs to neither.
bool AssignedLivePod(const cache::Item& item);
bool UnassignedLivePod(const cache::Item& item);

// Whether a node may take pods: no "Ready" other than "True", no
// "OutOfDisk" or "NetworkUnavailable" other than "False", not unschedulable.
bool NodeIsSchedulable(const v1::Node& node);

// The scheduled pods of a pod lister: those whose spec names a node, in the
// wrapped lister's order. A pod without node is answered as one that is not
// there (NotFound for pods); the wrapped lister's errors pass unchanged.
class AssignedPodNamespaceLister {
 public:
  explicit AssignedPodNamespaceLister(client::listers::core::v1::PodNamespaceLister l) : l_(std::move(l)) {}
  std::pair<std::vector<algorithm::PodRef>, cache::Error> List(const machinery::labels::Selector& selector) const;
  std::pair<algorithm::PodRef, cache::Error> Get(const std::string& name) const;

 private:
  client::listers::core::v1::PodNamespaceLister l_;
};

class AssignedPodLister {
 public:
  explicit AssignedPodLister(client::listers::core::v1::PodLister l) : l_(std::move(l)) {}
  std::pair<std::vector<algorithm::PodRef>, cache::Error> List(const machinery::labels::Selector& selector) const;
  AssignedPodNamespaceLister Pods(std::string ns) const { return AssignedPodNamespaceLister(l_.Pods(std::move(ns))); }

 private:
  client::listers::core::v1::PodLister l_;
};

// The pods waiting out their back-off, shared with the retry threads.
struct BackingOffSet {
  base::Mutex mu;
  std::set<std::string> keys GUARDED_BY(mu);
};

class ConfigFactory : public Configurator, public std::enable_shared_from_this<ConfigFactory> {
 public:
  static std::shared_ptr<ConfigFactory> New(FactoryArgs args);
  ~ConfigFactory() override;

  base::Result<Config> Create() override { return CreateFromProvider("DefaultProvider"); }
  base::Result<Config> CreateFromProvider(const std::string& name);
  base::Result<Config> CreateFromConfig(const api::Policy& policy);
  base::Result<Config> CreateFromKeys(const std::set<std::string>& predicate_keys,
                                      const std::set<std::string>& priority_keys,
                                      std::vector<std::shared_ptr<algorithm::SchedulerExtender>> extenders,
                                      const PolicyPlugins* plugins = nullptr);

  std::shared_ptr<client::corvane::Clientset> GetClient() const { return args_.Client; }
  const std::string& GetSchedulerName() const { return args_.SchedulerName; }
  int64_t GetHardPodAffinitySymmetricWeight() const { return weight_; }
  bool ResponsibleForPod(const v1::Pod& pod) const { return pod.Spec.SchedulerName == args_.SchedulerName; }
  // Every node of the node informer, unfiltered.
  const client::listers::core::v1::NodeLister& GetNodeLister() const { return node_lister_; }
  // The pod informer's pods that sit on a node.
  const AssignedPodLister& GetScheduledPodLister() const { return scheduled_pod_lister_; }
  std::shared_ptr<schedulercache::Cache> SchedulerCache() const { return cache_; }
  std::shared_ptr<cache::FIFO> PodQueue() const { return queue_; }

  // Ends the cache's sweep, the next-pod wait and the retries.
  void Stop() { stop_.request_stop(); }
  std::stop_token StopToken() const { return stop_.get_token(); }

  // The error function: logs by kind, runs the back-off's clean-up, waits
  // the pod's back-off on a timer of the clock (no thread is held), then
  // reads the pod on the retry pool and queues it while it has no node.
  std::function<void(const algorithm::PodRef&, const base::Status&)> MakeDefaultErrorFunc(
      std::shared_ptr<util::PodBackoff> backoff);

  // The informer handlers, public for tests.
  void OnQueueAdd(const cache::Item& item);
  void OnQueueUpdate(const cache::Item& item);
  void OnQueueDelete(const cache::Item& item);
  void OnCachePod(const cache::Item* old_item, const cache::Item* new_item);
  void OnCacheNode(const cache::Item* old_item, const cache::Item* new_item);
  // Whether the pod is waiting out its back-off.
  bool BackingOff(const std::string& key) const;
  // Ends the retries' back-offs and waits for the reads under way.
  void JoinRetries();

 private:
  explicit ConfigFactory(FactoryArgs args);
  PluginFactoryArgs PluginArgs() const;
  // What a retry uses: never the factory itself, so the factory's end
  // (which waits for the retries) never runs on one of them.
  struct RetryEnv {
    std::shared_ptr<client::corvane::Clientset> client;
    std::shared_ptr<cache::FIFO> queue;
    std::shared_ptr<base::clock::Clock> clock;
    std::shared_ptr<BackingOffSet> backing_off;
    std::stop_token stop;
  };
  // The pod read again once its back-off is over, and queued unless bound.
  static void Retry(const RetryEnv& env, algorithm::PodRef pod);
  void RebuildCache();

  FactoryArgs args_;
  std::shared_ptr<base::clock::Clock> clock_;
  std::stop_source stop_;
  std::shared_ptr<schedulercache::Cache> cache_;
  std::shared_ptr<cache::FIFO> queue_;
  std::unique_ptr<std::stop_callback<std::function<void()>>> close_queue_;
  client::listers::core::v1::NodeLister node_lister_;
  AssignedPodLister scheduled_pod_lister_;
  std::shared_ptr<const algorithm::NodeLister> schedulable_nodes_;
  std::shared_ptr<const algorithm::PodLister> pod_lister_;
  std::shared_ptr<const algorithm::ServiceLister> service_lister_;
  std::shared_ptr<const algorithm::ControllerLister> controller_lister_;
  std::shared_ptr<const algorithm::ReplicaSetLister> replica_set_lister_;
  std::shared_ptr<const algorithm::StatefulSetLister> stateful_set_lister_;
  std::shared_ptr<const predicates::NodeLookup> node_info_;
  std::shared_ptr<const predicates::PersistentVolumeInfo> pv_info_;
  std::shared_ptr<const predicates::PersistentVolumeClaimInfo> pvc_info_;
  int64_t weight_;

  std::shared_ptr<BackingOffSet> backing_off_;
  // The back-offs under way, each a timer of the clock, and the reads
  // after them on a pool: a pod waiting out its back-off holds no thread.
  struct Retries;
  std::shared_ptr<Retries> retries_;
};

}  // namespace unicorv::plugin::pkg::scheduler::factory
