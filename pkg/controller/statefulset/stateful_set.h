// The stateful set controller: each set gets pods named "<set>-<ordinal>"
// for ordinals 0..replicas-1, each with its own claims. In ordered mode (any
// policy but "Parallel") a pod is created only when every lower ordinal is
// running and ready, and pods are removed from the highest ordinal down, one
// per sync; a rolling update replaces one pod per sync from the top down to
// the partition. Templates are kept as controller revisions.
//
//   auto c = NewStatefulSetController(factory, client);
//   c->Run(1, stop);  // blocks until stop
//
// Thread safety: informer threads call the handlers while workers sync; one
// key is synced by one worker at a time.
#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "client/corvane/events/event_sink.h"
#include "client/informers/factory.h"
#include "client/listers/apps/v1beta1/listers.h"
#include "client/listers/core/v1/listers.h"
#include "client/tools/record/event.h"
#include "client/util/workqueue/rate_limiting_queue.h"
#include "pkg/controller/controller_utils.h"
#include "pkg/controller/history/history.h"
#include "pkg/controller/statefulset/stateful_pod.h"
#include "pkg/controller/worker_runner.h"

namespace unicorv::pkg::controller::statefulset {

namespace cache = ::unicorv::client::tools::cache;
using PodRef = std::shared_ptr<const v1::Pod>;

// The API calls of a sync: pods, claims and the set.
class StatefulSetClient {
 public:
  virtual ~StatefulSetClient() = default;
  virtual Error CreatePod(const v1::Pod& pod) = 0;
  virtual Error UpdatePod(const v1::Pod& pod) = 0;
  virtual Error DeletePod(const std::string& ns, const std::string& name) = 0;
  virtual Error CreateClaim(const v1::PersistentVolumeClaim& claim) = 0;
  virtual std::pair<apps::StatefulSet, Error> GetSet(const std::string& ns, const std::string& name) = 0;
  virtual std::pair<apps::StatefulSet, Error> UpdateSetStatus(const apps::StatefulSet& set) = 0;
};

struct Options {
  // Null: each over the clientset.
  std::shared_ptr<StatefulSetClient> api;
  std::shared_ptr<history::RevisionClient> revisions;
  std::shared_ptr<PodControlInterface> pod_control;  // patches of claiming
  std::shared_ptr<client::tools::record::EventRecorder> recorder;
};

class StatefulSetController : public std::enable_shared_from_this<StatefulSetController> {
 public:
  StatefulSetController(client::informers::SharedInformerFactory& factory,
                        std::shared_ptr<client::corvane::Clientset> client, Options options);
  ~StatefulSetController();

  void Run(int workers, std::stop_token stop);
  // As Run, but returns at once: the run ends at stop, and Wait on the
  // result returns once it has.
  std::shared_ptr<::unicorv::pkg::controller::StartedWorkers> Start(int workers, std::stop_token stop);
  Error Sync(const std::string& key);

  // Informer handlers (public for tests that fill the caches by hand).
  void Enqueue(const cache::Item& obj);
  void AddPod(const cache::Item& obj);
  void UpdatePod(const cache::Item& old_obj, const cache::Item& new_obj);
  void DeletePod(const cache::Item& obj);

  const std::shared_ptr<client::util::workqueue::RateLimitingInterface>& queue() const { return queue_; }

  // One reconciliation of `set` against the pods it owns.
  Error UpdateStatefulSet(const apps::StatefulSet& set, const std::vector<PodRef>& pods);

 private:
  struct Revisions {
    history::RevisionRef current, update;
  };
  // The revisions the set's selector matches that are the set's or no
  // controller's.
  std::pair<std::vector<history::RevisionRef>, Error> ListRevisions(const apps::StatefulSet& set);
  std::pair<Revisions, Error> GetRevisions(const apps::StatefulSet& set, std::vector<history::RevisionRef> revisions);
  std::pair<apps::StatefulSetStatus, Error> Reconcile(const apps::StatefulSet& set, const Revisions& revs,
                                                      const std::vector<PodRef>& pods);
  // Moves a finished rolling update's current count and revision in
  // `status`, then writes it when it differs from the stored one.
  Error WriteStatus(const apps::StatefulSet& set, apps::StatefulSetStatus& status);
  // Writes `status` as the set's whole status, retrying conflicts on the set
  // read again from the lister.
  Error UpdateStatefulSetStatus(const apps::StatefulSet& set, const apps::StatefulSetStatus& status);
  Error TruncateHistory(const apps::StatefulSet& set, const std::vector<PodRef>& pods,
                        const std::vector<history::RevisionRef>& revisions, const Revisions& revs);
  Error CreateStatefulPod(const apps::StatefulSet& set, const v1::Pod& pod);
  Error UpdateStatefulPod(const apps::StatefulSet& set, v1::Pod pod);
  Error DeleteStatefulPod(const apps::StatefulSet& set, const v1::Pod& pod);
  Error CreateClaims(const apps::StatefulSet& set, const v1::Pod& pod);
  void RecordPod(const std::string& verb, const apps::StatefulSet& set, const v1::Pod& pod, const Error& err);
  void RecordClaim(const std::string& verb, const apps::StatefulSet& set, const v1::Pod& pod,
                   const v1::PersistentVolumeClaim& claim, const Error& err);
  // The set read afresh from the API server; an error when it is gone or
  // another set of the same name.
  std::function<base::Result<metav1::ObjectMeta>()> FreshSet(const apps::StatefulSet& set);
  // Orphan revisions the selector matches become the set's, before any pod
  // is touched.
  Error AdoptOrphanRevisions(const apps::StatefulSet& set);
  // The set's pods after claiming: members by name that the selector
  // matches are adopted, owned ones that stopped matching released.
  std::pair<std::vector<PodRef>, Error> GetPodsForStatefulSet(const apps::StatefulSet& set,
                                                              const machinery::labels::Selector& selector);
  Error SyncStatefulSet(const apps::StatefulSet& set, const std::vector<PodRef>& pods);
  std::shared_ptr<const apps::StatefulSet> ResolveControllerRef(const std::string& ns,
                                                                const metav1::OwnerReference& ref);
  // The sets of the pod's namespace whose selector matches its labels; none
  // when the lister fails. Several are reported as a user error, and all
  // are returned.
  std::vector<std::shared_ptr<const apps::StatefulSet>> GetStatefulSetsForPod(const v1::Pod& pod);
  // `old` is the earlier metadata of an updated pod, for the log; null on add.
  void EnqueueSetsSelecting(const v1::Pod& pod, const char* what, const metav1::ObjectMeta* old);
  bool ProcessNextWorkItem();

  std::shared_ptr<client::corvane::Clientset> client_;
  ::unicorv::client::corvane::events::EventRecording events_;
  std::shared_ptr<client::tools::record::EventRecorder> recorder_;
  std::shared_ptr<StatefulSetClient> api_;
  std::shared_ptr<PodControlInterface> pod_control_;
  client::listers::core::v1::PodLister pod_lister_;
  client::listers::apps::v1beta1::StatefulSetLister set_lister_;
  client::listers::core::v1::PersistentVolumeClaimLister claim_lister_;
  history::History history_;
  std::vector<std::function<bool()>> synced_;
  std::shared_ptr<client::util::workqueue::RateLimitingInterface> queue_;
};

// Builds it and registers its handlers on the factory's informers.
std::shared_ptr<StatefulSetController> NewStatefulSetController(client::informers::SharedInformerFactory& factory,
                                                                std::shared_ptr<client::corvane::Clientset> client,
                                                                Options options = {});

}  // namespace unicorv::pkg::controller::statefulset
