// The job lister's lookup: the jobs whose selectors select a pod.
#pragma once

#include "client/listers/selecting.h"
#include "pkg/api/v1/types.h"
#include "pkg/apis/batch/v1/types.h"

namespace unicorv::client::listers::batch::v1 {

namespace batchv1 = ::unicorv::pkg::apis::batch::v1;

class JobLister : public NamespacedLister<batchv1::Job> {
 public:
  using NamespacedLister::NamespacedLister;
  ::unicorv::client::listers::NamespaceLister<batchv1::Job> Jobs(std::string ns) const { return ByNamespace(std::move(ns)); }
  // An empty or absent selector selects nothing; one that cannot be read is
  // skipped with a warning; a pod without a namespace is refused.
  std::pair<std::vector<Ref<batchv1::Job>>, cache_Error> GetPodJobs(const ::unicorv::pkg::api::v1::Pod& pod) const {
    return SelectingLabelSelector(Jobs(pod.ObjectMeta.Namespace), pod,
                                  {.no_labels = "no jobs found for pod {} because it has no labels",
                                   .none_found = "could not find jobs for pod {} in namespace {} with labels: {}",
                                   .skip_bad_selector = true,
                                   .refuse_empty_namespace = true});
  }
};

}  // namespace unicorv::client::listers::batch::v1
