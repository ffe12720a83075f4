// The object listers the algorithm reads, and empty ones for priorities that
// must not see a kind. In the scheduler the pod lister is the scheduler cache,
// so assumed pods count.
#pragma once

#include <memory>
#include <vector>

#include "base/status.h"
#include "machinery/labels/labels.h"
#include "pkg/api/v1/types.h"
#include "pkg/apis/apps/v1beta1/types.h"
#include "pkg/apis/extensions/v1beta1/types.h"
#include "plugin/pkg/scheduler/algorithm/types.h"

namespace unicorv::plugin::pkg::scheduler::algorithm {

using ServiceRef = std::shared_ptr<const v1::Service>;
using ControllerRef = std::shared_ptr<const v1::ReplicationController>;
using ReplicaSetRef = std::shared_ptr<const ::unicorv::pkg::apis::extensions::v1beta1::ReplicaSet>;
using StatefulSetRef = std::shared_ptr<const ::unicorv::pkg::apis::apps::v1beta1::StatefulSet>;

// There is no selector parameter, so a caller gets the implementation's whole node list or a
// failed status, and filters for itself.
class NodeLister {
 public:
  // Virtual so that deleting an implementation through a base pointer also runs its own
  // destructor, which frees vectors such as those the fakes hold.
  virtual ~NodeLister() = default;
  virtual base::Result<std::vector<NodeRef>> List() const = 0;
};

class PodLister {
 public:
  virtual ~PodLister() = default;
  // A caller that needs the full set passes Selector::Everything(), as the affinity predicate
  // does, and then applies namespaces itself, because the selector speaks of labels alone.
  virtual base::Result<std::vector<PodRef>> List(const machinery::labels::Selector& selector) const = 0;
};

class ServiceLister {
 public:
  virtual ~ServiceLister() = default;
  // The services of the pod's namespace whose selector matches it.
  virtual base::Result<std::vector<ServiceRef>> GetPodServices(const v1::Pod& pod) const = 0;
  // Selects by labels of the services themselves, the reverse direction of GetPodServices, where
  // the service's selector is applied to the pod.
  virtual base::Result<std::vector<ServiceRef>> List(const machinery::labels::Selector& selector) const = 0;
};

class ControllerLister {
 public:
  virtual ~ControllerLister() = default;
  // Goes from a pod to the controllers selecting it. Several may match, hence a vector; no match
  // is an empty vector, not an error.
  virtual base::Result<std::vector<ControllerRef>> GetPodControllers(const v1::Pod& pod) const = 0;
  virtual base::Result<std::vector<ControllerRef>> List(const machinery::labels::Selector& selector) const = 0;
};

// Offers no general List: the sole question this interface answers is which replica sets select a
// given pod.
class ReplicaSetLister {
 public:
  virtual ~ReplicaSetLister() = default;
  virtual base::Result<std::vector<ReplicaSetRef>> GetPodReplicaSets(const v1::Pod& pod) const = 0;
};

class StatefulSetLister {
 public:
  virtual ~StatefulSetLister() = default;
  virtual base::Result<std::vector<StatefulSetRef>> GetPodStatefulSets(const v1::Pod& pod) const = 0;
};

// Both methods succeed with an empty vector, so a caller that tells failure from absence sees "no
// controllers" and carries on instead of entering its error branch.
class EmptyControllerLister : public ControllerLister {
 public:
  base::Result<std::vector<ControllerRef>> GetPodControllers(const v1::Pod&) const override {
    // The vector type is spelled out because a bare {} would initialise the Result itself rather
    // than a vector inside it.
    return std::vector<ControllerRef>{};
  }
  base::Result<std::vector<ControllerRef>> List(const machinery::labels::Selector&) const override {
    return std::vector<ControllerRef>{};
  }
};

// Holds no state, so one instance can stand wherever a ReplicaSetLister is wanted and answers
// alike for each pod.
class EmptyReplicaSetLister : public ReplicaSetLister {
 public:
  base::Result<std::vector<ReplicaSetRef>> GetPodReplicaSets(const v1::Pod&) const override {
    return std::vector<ReplicaSetRef>{};
  }
};

// Success with nothing found, as in the other empty listers; the pod argument is left unnamed
// because it is not read.
class EmptyStatefulSetLister : public StatefulSetLister {
 public:
  base::Result<std::vector<StatefulSetRef>> GetPodStatefulSets(const v1::Pod&) const override {
    return std::vector<StatefulSetRef>{};
  }
};

}  // namespace unicorv::plugin::pkg::scheduler::algorithm
