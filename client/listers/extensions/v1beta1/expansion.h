// The extensions listers' lookups: daemon sets by pod or controller
// revision, deployments by replica set, replica sets by pod.
#pragma once

#include "client/listers/selecting.h"
#include "pkg/api/v1/types.h"
#include "pkg/apis/apps/v1beta1/types.h"
#include "pkg/apis/extensions/v1beta1/types.h"

namespace unicorv::client::listers::extensions::v1beta1 {

namespace ext = ::unicorv::pkg::apis::extensions::v1beta1;

class DaemonSetLister : public NamespacedLister<ext::DaemonSet> {
 public:
  using NamespacedLister::NamespacedLister;
  ::unicorv::client::listers::NamespaceLister<ext::DaemonSet> DaemonSets(std::string ns) const {
    return ByNamespace(std::move(ns));
  }
  std::pair<std::vector<Ref<ext::DaemonSet>>, cache_Error> GetPodDaemonSets(const ::unicorv::pkg::api::v1::Pod& pod) const {
    return SelectingLabelSelector(DaemonSets(pod.ObjectMeta.Namespace), pod,
                                  {"no daemon sets found for pod {} because it has no labels",
                                   "could not find daemon set for pod {} in namespace {} with labels: {}", "", true});
  }
  std::pair<std::vector<Ref<ext::DaemonSet>>, cache_Error> GetHistoryDaemonSets(
      const ::unicorv::pkg::apis::apps::v1beta1::ControllerRevision& history) const {
    return SelectingLabelSelector(
        DaemonSets(history.ObjectMeta.Namespace), history,
        {"no DaemonSet found for ControllerRevision {} because it has no labels",
         "could not find DaemonSets for ControllerRevision {} in namespace {} with labels: {}", "invalid label selector: ",
         false});
  }
};

class DeploymentLister : public NamespacedLister<ext::Deployment> {
 public:
  using NamespacedLister::NamespacedLister;
  ::unicorv::client::listers::NamespaceLister<ext::Deployment> Deployments(std::string ns) const {
    return ByNamespace(std::move(ns));
  }
  std::pair<std::vector<Ref<ext::Deployment>>, cache_Error> GetDeploymentsForReplicaSet(const ext::ReplicaSet& rs) const {
    return SelectingLabelSelector(Deployments(rs.ObjectMeta.Namespace), rs,
                                  {"no deployments found for ReplicaSet {} because it has no labels",
                                   "could not find deployments set for ReplicaSet {} in namespace {} with labels: {}",
                                   "invalid label selector: ", false});
  }
};

class ReplicaSetLister : public NamespacedLister<ext::ReplicaSet> {
 public:
  using NamespacedLister::NamespacedLister;
  ::unicorv::client::listers::NamespaceLister<ext::ReplicaSet> ReplicaSets(std::string ns) const {
    return ByNamespace(std::move(ns));
  }
  std::pair<std::vector<Ref<ext::ReplicaSet>>, cache_Error> GetPodReplicaSets(const ::unicorv::pkg::api::v1::Pod& pod) const {
    return SelectingLabelSelector(ReplicaSets(pod.ObjectMeta.Namespace), pod,
                                  {"no ReplicaSets found for pod {} because it has no labels",
                                   "could not find ReplicaSet for pod {} in namespace {} with labels: {}",
                                   "invalid selector: ", true});
  }
};

}  // namespace unicorv::client::listers::extensions::v1beta1
