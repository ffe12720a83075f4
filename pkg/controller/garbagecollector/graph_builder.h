// The graph builder watches every deletable resource, turns each add, update
// and delete into an event on "garbage_collector_graph_changes" and applies
// the events one at a time to the ownership graph. On the way it spots what
// the collector must act on (deletion starting with "orphan" or
// "foregroundDeletion", a reference that stops blocking, an owner that goes)
// and queues the affected nodes, by UID, for the collector's workers.
//
// Thread safety: informer threads only queue events; one worker applies
// them, one step at a time (in delivery turns: next on the informer thread
// that queued the event, never two at once), so the graph's structure has a
// single writer.
#pragma once

#include <atomic>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/mutex.h"
#include "client/discovery/helper.h"
#include "client/dynamic/pool.h"
#include "client/informers/factory.h"
#include "client/tools/cache/controller.h"
#include "client/tools/cache/shared_informer.h"
#include "client/util/workqueue/pool_workers.h"
#include "client/util/workqueue/rate_limiting_queue.h"
#include "machinery/api/meta/restmapper.h"
#include "pkg/controller/garbagecollector/graph.h"
#include "pkg/controller/garbagecollector/metrics.h"
#include "pkg/controller/garbagecollector/operations.h"

namespace unicorv::pkg::controller::garbagecollector {

namespace cache = ::unicorv::client::tools::cache;
using Queue = client::util::workqueue::RateLimitingInterface;
using machinery::runtime::schema::GroupResource;
using machinery::runtime::schema::GroupVersionResource;

inline constexpr char kOrphanFinalizer[] = "orphan";
inline constexpr char kDeleteDependentsFinalizer[] = "foregroundDeletion";

struct GroupResourceLess {
  bool operator()(const GroupResource& a, const GroupResource& b) const {
    return std::tie(a.Group, a.Resource) < std::tie(b.Group, b.Resource);
  }
};
using GroupResourceSet = std::set<GroupResource, GroupResourceLess>;

struct OwnerRefPair {
  metav1::OwnerReference old_ref, new_ref;
};
struct ReferenceDiffs {
  std::vector<metav1::OwnerReference> added, removed;
  std::vector<OwnerRefPair> changed;  // same UID, any field different
  bool empty() const { return added.empty() && removed.empty() && changed.empty(); }
};
// The references of `now` not in `before`, those of `before` not in `now`,
// and those in both that differ, all by UID (a UID named twice: the later
// reference counts); in no fixed order.
ReferenceDiffs ReferencesDiffs(const std::vector<metav1::OwnerReference>& before,
                               const std::vector<metav1::OwnerReference>& now);

// Whether an update (no old view: an add) starts the object's deletion with
// the "orphan", respectively the "foregroundDeletion", finalizer; never for
// an update whose old object could not be read.
bool StartsWaitingForDependentsOrphaned(const std::optional<ObjectMetaView>& old_obj, const ObjectMetaView& obj,
                                        bool old_unreadable = false);
bool StartsWaitingForDependentsDeleted(const std::optional<ObjectMetaView>& old_obj, const ObjectMetaView& obj,
                                       bool old_unreadable = false);

class GraphBuilder {
 public:
  GraphBuilder(std::shared_ptr<Queue> attempt_to_delete, std::shared_ptr<Queue> attempt_to_orphan,
               std::shared_ptr<UIDCache> absent_owner_cache, GroupResourceSet ignored);
  ~GraphBuilder();

  // One monitor per resource not ignored and known to `mapper`: the shared
  // informer of the factory when it has one, else a private informer over
  // `pool`. Must run before Run.
  Error MonitorsForResources(const client::discovery::GVRSet& resources, client::informers::SharedInformerFactory* factory,
                             const machinery::api::meta::RESTMapper& mapper,
                             std::shared_ptr<client::dynamic::ClientPool> pool);
  // The handlers of one monitor (public for tests that feed events). They
  // may outlive the builder: events delivered after it went are dropped.
  std::shared_ptr<cache::ResourceEventHandlerFuncs> Handlers(const GroupVersionKind& gvk);

  // Starts the private monitors and the event loop; returns at once.
  void Run(std::stop_token stop);
  bool HasSynced() const;

  void EnqueueChanges(Event e);
  // Applies one event; false once the queue shuts down.
  bool ProcessGraphChanges();
  void ShutDown() { graph_changes_->ShutDown(); }

  const ConcurrentUIDToNode& uid_to_node() const { return uid_to_node_; }
  size_t monitor_count() const { return synced_.size(); }

 private:
  // The monitor of one resource: the factory's shared informer when it has
  // one (its controller is the factory's), else a private metadata-only
  // informer over `pool`, kept for Run; its has-synced test is returned.
  base::Result<std::function<bool()>> ControllerFor(const GroupVersionResource& gvr, const GroupVersionKind& gvk,
                                                    client::informers::SharedInformerFactory* factory,
                                                    client::dynamic::ClientPool* pool, RegisteredRateLimiter& limiters);
  void InsertNode(const NodePtr& n);
  void RemoveNode(const NodePtr& n);
  void AddDependentToOwners(const NodePtr& n, const std::vector<metav1::OwnerReference>& refs);
  void RemoveDependentFromOwners(const NodePtr& n, const std::vector<metav1::OwnerReference>& refs);
  void AddUnblockedOwnersToDeleteQueue(const std::vector<metav1::OwnerReference>& removed,
                                       const std::vector<OwnerRefPair>& changed);
  void ProcessTransitions(const Event& e, const NodePtr& n);

  const std::shared_ptr<Queue> attempt_to_delete_, attempt_to_orphan_;
  const std::shared_ptr<UIDCache> absent_owner_cache_;
  const GroupResourceSet ignored_;
  ConcurrentUIDToNode uid_to_node_;

  // What the handlers reach: shared informers keep handlers past this
  // builder (one whose construction failed, or one being torn down), and
  // those then drop their events.
  struct HandlerTarget {
    base::Mutex mu;
    GraphBuilder* builder GUARDED_BY(mu);
  };
  const std::shared_ptr<HandlerTarget> target_;

  std::shared_ptr<Queue> graph_changes_;
  base::Mutex events_mu_;
  std::map<std::string, Event> events_ GUARDED_BY(events_mu_);
  std::atomic<uint64_t> next_event_{0};

  std::vector<std::function<bool()>> synced_;
  std::vector<std::shared_ptr<cache::SharedIndexInformer>> private_monitors_;
  // Raised by the stop of Run or by destruction, whichever comes first.
  std::stop_source stop_;
  std::optional<std::stop_callback<std::function<void()>>> link_;
  // From Run on: the monitors run on their reflectors and the shared
  // delivery threads, the graph's changes on a pool worker.
  std::vector<std::shared_ptr<cache::SharedIndexInformer>> started_monitors_;
  std::unique_ptr<::unicorv::client::util::workqueue::PoolWorkers> changes_worker_;
};

}  // namespace unicorv::pkg::controller::garbagecollector
