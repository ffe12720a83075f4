// The listers' hand-written lookups, written once for the versioned and the
// internal kinds: nodes by a caller's test, and the controllers whose
// selectors select a pod (or a replica set, or a controller revision).
#pragma once

#include <fmt/format.h>

#include <functional>

#include "client/listers/lister.h"
#include "client/listers/selecting.h"

namespace unicorv::client::listers {

// A test on one cached node: true keeps it. It sees the shared cached
// record and must not change it.
template <typename Node>
using NodeConditionPredicateFor = std::function<bool(const Node&)>;

template <typename Node>
class NodeListerFor : public Lister<Node> {
 public:
  using Lister<Node>::Lister;
  // The cached nodes `keep` passes, in list order; none passing is no error.
  std::pair<std::vector<Ref<Node>>, cache_Error> ListWithPredicate(const NodeConditionPredicateFor<Node>& keep) const {
    auto [all, err] = this->List(Selector::Everything());
    if (err) return {{}, err};
    std::vector<Ref<Node>> out;
    for (const auto& n : all) {
      if (keep(*n)) out.push_back(n);
    }
    return {std::move(out), {}};
  }
};

template <typename RC>
class ReplicationControllerListerFor : public NamespacedLister<RC> {
 public:
  using NamespacedLister<RC>::NamespacedLister;
  NamespaceLister<RC> ReplicationControllers(std::string ns) const { return this->ByNamespace(std::move(ns)); }
  // A controller without a selector matches no pod; none matching is an error.
  template <typename Pod>
  std::pair<std::vector<Ref<RC>>, cache_Error> GetPodControllers(const Pod& pod) const {
    const auto& labels = pod.ObjectMeta.Labels;
    if (labels.empty()) {
      return {{}, Plain(fmt::format("no controllers found for pod {} because it has no labels", pod.ObjectMeta.Name))};
    }
    auto [all, err] = ReplicationControllers(pod.ObjectMeta.Namespace).List(Selector::Everything());
    if (err) return {{}, err};
    std::vector<Ref<RC>> out;
    for (const auto& rc : all) {
      const auto& sel = rc->Spec.Selector;
      if (sel.empty()) continue;
      if (machinery::labels::SelectorFromValidatedSet(sel).Matches(labels)) out.push_back(rc);
    }
    if (out.empty()) {
      return {{}, Plain(fmt::format("could not find controller for pod {} in namespace {} with labels: {}",
                                    pod.ObjectMeta.Name, pod.ObjectMeta.Namespace, LabelMapText(labels)))};
    }
    return {std::move(out), {}};
  }
};

template <typename Service>
class ServiceListerFor : public NamespacedLister<Service> {
 public:
  using NamespacedLister<Service>::NamespacedLister;
  NamespaceLister<Service> Services(std::string ns) const { return this->ByNamespace(std::move(ns)); }
  // An absent selector selects nothing; a present empty one every pod.
  template <typename Pod>
  std::pair<std::vector<Ref<Service>>, cache_Error> GetPodServices(const Pod& pod) const {
    auto [all, err] = Services(pod.ObjectMeta.Namespace).List(Selector::Everything());
    if (err) return {{}, err};
    const auto& labels = pod.ObjectMeta.Labels;
    std::vector<Ref<Service>> out;
    for (const auto& s : all) {
      if (!s->Spec.Selector) continue;
      const auto& sel = *s->Spec.Selector;
      if (machinery::labels::SelectorFromValidatedSet(sel).Matches(labels)) out.push_back(s);
    }
    return {std::move(out), {}};
  }
};

template <typename DS>
class DaemonSetListerFor : public NamespacedLister<DS> {
 public:
  using NamespacedLister<DS>::NamespacedLister;
  NamespaceLister<DS> DaemonSets(std::string ns) const { return this->ByNamespace(std::move(ns)); }
  template <typename Pod>
  std::pair<std::vector<Ref<DS>>, cache_Error> GetPodDaemonSets(const Pod& pod) const {
    return SelectingLabelSelector(DaemonSets(pod.ObjectMeta.Namespace), pod,
                                  {"no daemon sets found for pod {} because it has no labels",
                                   "could not find daemon set for pod {} in namespace {} with labels: {}", "", true});
  }
  template <typename Revision>
  std::pair<std::vector<Ref<DS>>, cache_Error> GetHistoryDaemonSets(const Revision& history) const {
    return SelectingLabelSelector(
        DaemonSets(history.ObjectMeta.Namespace), history,
        {"no DaemonSet found for ControllerRevision {} because it has no labels",
         "could not find DaemonSets for ControllerRevision {} in namespace {} with labels: {}", "invalid label selector: ",
         false});
  }
};

template <typename D>
class DeploymentListerFor : public NamespacedLister<D> {
 public:
  using NamespacedLister<D>::NamespacedLister;
  NamespaceLister<D> Deployments(std::string ns) const { return this->ByNamespace(std::move(ns)); }
  template <typename RS>
  std::pair<std::vector<Ref<D>>, cache_Error> GetDeploymentsForReplicaSet(const RS& rs) const {
    return SelectingLabelSelector(Deployments(rs.ObjectMeta.Namespace), rs,
                                  {"no deployments found for ReplicaSet {} because it has no labels",
                                   "could not find deployments set for ReplicaSet {} in namespace {} with labels: {}",
                                   "invalid label selector: ", false});
  }
};

template <typename RS>
class ReplicaSetListerFor : public NamespacedLister<RS> {
 public:
  using NamespacedLister<RS>::NamespacedLister;
  NamespaceLister<RS> ReplicaSets(std::string ns) const { return this->ByNamespace(std::move(ns)); }
  template <typename Pod>
  std::pair<std::vector<Ref<RS>>, cache_Error> GetPodReplicaSets(const Pod& pod) const {
    return SelectingLabelSelector(ReplicaSets(pod.ObjectMeta.Namespace), pod,
                                  {"no ReplicaSets found for pod {} because it has no labels",
                                   "could not find ReplicaSet for pod {} in namespace {} with labels: {}",
                                   "invalid selector: ", true});
  }
};

template <typename SS>
class StatefulSetListerFor : public NamespacedLister<SS> {
 public:
  using NamespacedLister<SS>::NamespacedLister;
  NamespaceLister<SS> StatefulSets(std::string ns) const { return this->ByNamespace(std::move(ns)); }
  template <typename Pod>
  std::pair<std::vector<Ref<SS>>, cache_Error> GetPodStatefulSets(const Pod& pod) const {
    return SelectingLabelSelector(StatefulSets(pod.ObjectMeta.Namespace), pod,
                                  {"no StatefulSets found for pod {} because it has no labels",
                                   "could not find StatefulSet for pod {} in namespace {} with labels: {}",
                                   "invalid selector: ", true});
  }
};

template <typename Job>
class JobListerFor : public NamespacedLister<Job> {
 public:
  using NamespacedLister<Job>::NamespacedLister;
  NamespaceLister<Job> Jobs(std::string ns) const { return this->ByNamespace(std::move(ns)); }
  // An absent selector selects nothing, and so does an empty one: taken as
  // matching everything, a job with an empty selector would claim every
  // labelled pod of its namespace. One that cannot be read is skipped with a
  // warning. A pod without a namespace is looked up in every namespace.
  template <typename Pod>
  std::pair<std::vector<Ref<Job>>, cache_Error> GetPodJobs(const Pod& pod) const {
    return SelectingLabelSelector(Jobs(pod.ObjectMeta.Namespace), pod,
                                  {.no_labels = "no jobs found for pod {} because it has no labels",
                                   .none_found = "could not find jobs for pod {} in namespace {} with labels: {}",
                                   .skip_bad_selector = true});
  }
};

template <typename PDB>
class PodDisruptionBudgetListerFor : public NamespacedLister<PDB> {
 public:
  using NamespacedLister<PDB>::NamespacedLister;
  NamespaceLister<PDB> PodDisruptionBudgets(std::string ns) const { return this->ByNamespace(std::move(ns)); }
  // A budget whose selector is empty, absent or unreadable (warned) covers no pod.
  template <typename Pod>
  std::pair<std::vector<Ref<PDB>>, cache_Error> GetPodPodDisruptionBudgets(const Pod& pod) const {
    return SelectingLabelSelector(
        PodDisruptionBudgets(pod.ObjectMeta.Namespace), pod,
        {.no_labels = "no PodDisruptionBudgets found for pod {} because it has no labels",
         .none_found = "could not find PodDisruptionBudget for pod {} in namespace {} with labels: {}",
         .skip_bad_selector = true});
  }
};

}  // namespace unicorv::client::listers
