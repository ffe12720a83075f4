// The disruption budget lister's lookup: the budgets that cover a pod.
#pragma once

#include "client/listers/selecting.h"
#include "pkg/api/v1/types.h"
#include "pkg/apis/policy/types.h"

namespace unicorv::client::listers::policy::v1beta1 {

namespace policy = ::unicorv::pkg::apis::policy;

class PodDisruptionBudgetLister : public NamespacedLister<policy::PodDisruptionBudget> {
 public:
  using NamespacedLister::NamespacedLister;
  ::unicorv::client::listers::NamespaceLister<policy::PodDisruptionBudget> PodDisruptionBudgets(std::string ns) const {
    return ByNamespace(std::move(ns));
  }
  // A budget whose selector is empty, absent or unreadable (warned) covers no pod.
  std::pair<std::vector<Ref<policy::PodDisruptionBudget>>, cache_Error> GetPodPodDisruptionBudgets(
      const ::unicorv::pkg::api::v1::Pod& pod) const {
    return SelectingLabelSelector(
        PodDisruptionBudgets(pod.ObjectMeta.Namespace), pod,
        {.no_labels = "no PodDisruptionBudgets found for pod {} because it has no labels",
         .none_found = "could not find PodDisruptionBudget for pod {} in namespace {} with labels: {}",
         .skip_bad_selector = true});
  }
};

}  // namespace unicorv::client::listers::policy::v1beta1
