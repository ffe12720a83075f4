// The batch/v2alpha1 listers: one per kind over its informer's cache.
#pragma once

#include <string>

#include "client/listers/lister.h"
#include "pkg/apis/batch/v2alpha1/types.h"
#include "pkg/apis/batch/v2alpha1/register.h"

namespace unicorv::client::listers::batch::v2alpha1 {

namespace api = ::unicorv::pkg::apis::batch::v2alpha1;

using CronJobNamespaceLister = ::unicorv::client::listers::NamespaceLister<api::CronJob>;
class CronJobLister : public NamespacedLister<api::CronJob> {
 public:
  using NamespacedLister::NamespacedLister;
  CronJobNamespaceLister CronJobs(std::string ns) const { return ByNamespace(std::move(ns)); }
};

}  // namespace unicorv::client::listers::batch::v2alpha1
