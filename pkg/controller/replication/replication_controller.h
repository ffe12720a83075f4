// The replication controller manager: the replica set controller's design
// over replication controllers (core group, a plain label map as selector,
// an optional template), with its own names and messages.
#pragma once

#include "pkg/controller/replicaset/replica_set.h"

namespace unicorv::pkg::controller::replication {

using replicaset::ObjectClient;
using replicaset::Options;

// Compile-time description of the replication controller kind, passed as the template argument of
// replicaset::Controller. Everything in it is static, so it holds no state and is never
// instantiated here.
struct ReplicationControllerKind {
  using Object = v1::ReplicationController;
  using Status = v1::ReplicationControllerStatus;
  using Condition = v1::ReplicationControllerCondition;
  using Lister = client::listers::core::v1::ReplicationControllerLister;
  // The empty string is the API's name for the core group.
  static GroupVersionKind Kind() { return {"", "v1", "ReplicationController"}; }
  static constexpr const char* kQueue = "replicationmanager";
  static constexpr const char* kComponent = "replication-controller";
  static constexpr const char* kMetricOwner = "replication_controller";
  static constexpr const char* kCacheName = "RC";
  static constexpr const char* kStarting = "Starting RC controller";
  static constexpr const char* kShutting = "Shutting down RC controller";
  static constexpr const char* kDisplay = "Replication controller";
  static constexpr const char* kStatusFor = "rc";
  static constexpr const char* kCreateFailedFor = "controller";
  static constexpr bool kDeletedAtInfo = true;
  static constexpr bool kWrapSyncError = false;
  // A sync's timeline, logged when the sync took 250 ms or more.
  static constexpr const char* kTrace = "syncReplicationController: ";

  // The selector is a plain key/value map, so {app: web} selects pods labelled app=web whatever
  // other labels they have. The map is taken as already validated.
  static base::Result<machinery::labels::Selector> SelectorOf(const Object& o) {
    return machinery::labels::SelectorFromValidatedSet(o.Spec.Selector);
  }
  // Returns a pointer into o, valid only while o lives and its template is not replaced. The
  // template is optional, so callers must handle null.
  static const v1::PodTemplateSpec* TemplateOf(const Object& o) {
    return o.Spec.Template ? &*o.Spec.Template : nullptr;
  }
  // The lister's error travels beside the vector rather than replacing it, so callers should check
  // the second element first.
  static std::pair<std::vector<std::shared_ptr<const Object>>, Error> ForPod(const Lister& l, const v1::Pod& pod) {
    auto [v, err] = l.GetPodControllers(pod);
    return {std::move(v), err};
  }
  // The object is shared and const, so a caller that wants to change it, for instance to set a new
  // status, has to work on a copy.
  static std::pair<std::shared_ptr<const Object>, Error> Get(const Lister& l, const std::string& ns,
                                                             const std::string& name) {
    auto [o, err] = l.ReplicationControllers(ns).Get(name);
    return {std::move(o), err};
  }
  // Defined in the .cc file because the concrete client type is local to it.
  static std::shared_ptr<ObjectClient<Object>> NewClient(std::shared_ptr<client::corvane::Clientset> cs);
};

using ReplicationManager = replicaset::Controller<ReplicationControllerKind>;

// Only wires the manager to the factory's informers and listers; starting the factory is not done
// here.
std::shared_ptr<ReplicationManager> NewReplicationManager(client::informers::SharedInformerFactory& factory,
                                                          std::shared_ptr<client::corvane::Clientset> client,
                                                          int burst_replicas, Options options = {});

}  // namespace unicorv::pkg::controller::replication
