// The apps listers' lookup: stateful sets by pod.
#pragma once

#include "client/listers/selecting.h"
#include "pkg/api/v1/types.h"
#include "pkg/apis/apps/v1beta1/types.h"

namespace unicorv::client::listers::apps::v1beta1 {

namespace apps = ::unicorv::pkg::apis::apps::v1beta1;

class StatefulSetLister : public NamespacedLister<apps::StatefulSet> {
 public:
  using NamespacedLister::NamespacedLister;
  ::unicorv::client::listers::NamespaceLister<apps::StatefulSet> StatefulSets(std::string ns) const {
    return ByNamespace(std::move(ns));
  }
  std::pair<std::vector<Ref<apps::StatefulSet>>, cache_Error> GetPodStatefulSets(const ::unicorv::pkg::api::v1::Pod& pod) const {
    return SelectingLabelSelector(StatefulSets(pod.ObjectMeta.Namespace), pod,
                                  {"no StatefulSets found for pod {} because it has no labels",
                                   "could not find StatefulSet for pod {} in namespace {} with labels: {}",
                                   "invalid selector: ", true});
  }
};

}  // namespace unicorv::client::listers::apps::v1beta1
