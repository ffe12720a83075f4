// The garbage collector deletes objects whose owners are all gone, drops
// references to vanished owners from objects that keep a live one, carries
// out foreground deletion (an owner under "foregroundDeletion" waits until
// its blocking dependents are gone) and orphaning (an owner's "orphan"
// finalizer strips its references from all its dependents). Two queues of
// node UIDs, filled by the graph builder, are drained by parallel workers.
//
//   auto gc = GarbageCollector::New(ops, GroupResourceSet ignored...);
//   gc->builder().MonitorsForResources(deletable, &factory, mapper, pool);
//   gc->Run(20, stop);  // blocks until stop
//
// Thread safety: workers read the graph through the node operations; a node
// is on at most one worker of a queue at a time.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock/clock.h"
#include "pkg/controller/garbagecollector/graph_builder.h"
#include "pkg/controller/garbagecollector/operations.h"
#include "pkg/controller/worker_runner.h"

namespace unicorv::pkg::controller::garbagecollector {

class GarbageCollector {
 public:
  // `clock` (null: the real one) paces the finalizer-removal retries.
  GarbageCollector(std::shared_ptr<ObjectOps> ops, GroupResourceSet ignored, base::clock::Clock* clock = nullptr);
  ~GarbageCollector();

  GraphBuilder& builder() { return *builder_; }
  void Run(int workers, std::stop_token stop);
  // As Run, but returns at once: the run ends at stop, and Wait on the
  // result returns once it has.
  std::shared_ptr<::unicorv::pkg::controller::StartedWorkers> Start(int workers, std::stop_token stop);
  bool HasSynced() const { return builder_->HasSynced(); }
  bool GraphHasUID(const std::vector<std::string>& uids) const;

  // One step of each worker; false once its queue shuts down.
  bool ProcessAttemptToDelete();
  bool ProcessAttemptToOrphan();
  Error AttemptToDeleteItem(const NodePtr& item);
  Error OrphanDependents(const ObjectReference& owner, const std::vector<NodePtr>& dependents);
  Error RemoveFinalizer(const NodePtr& owner, const std::string& finalizer);

  const std::shared_ptr<Queue>& attempt_to_delete() const { return attempt_to_delete_; }
  const std::shared_ptr<Queue>& attempt_to_orphan() const { return attempt_to_orphan_; }
  UIDCache& absent_owner_cache() { return *absent_owner_cache_; }

 private:
  struct Classified {
    std::vector<metav1::OwnerReference> solid, dangling, waiting;
  };
  struct Dangling {
    bool dangling = false;
    std::optional<Unstructured> owner;
    Error err;
  };
  Dangling IsDangling(const metav1::OwnerReference& ref, const NodePtr& item);
  std::pair<Classified, Error> ClassifyReferences(const NodePtr& item,
                                                  const std::vector<metav1::OwnerReference>& refs);
  Error ProcessDeletingDependentsItem(const NodePtr& item);
  void GenerateVirtualDeleteEvent(const ObjectReference& id);

  const std::shared_ptr<ObjectOps> ops_;
  base::clock::Clock* const clock_;
  std::shared_ptr<Queue> attempt_to_delete_, attempt_to_orphan_;
  std::shared_ptr<UIDCache> absent_owner_cache_;
  std::unique_ptr<GraphBuilder> builder_;
  // Armed once the caches synced (Start): stop shuts the graph down.
  std::unique_ptr<std::stop_callback<std::function<void()>>> on_stop_;
};

}  // namespace unicorv::pkg::controller::garbagecollector
