// The internal batch listers: one per kind over its informer's cache.
#pragma once

#include <string>

#include "client/listers/lister.h"
#include "pkg/apis/batch/types.h"
#include "pkg/client/listers/batch/internalversion/expansion.h"

namespace unicorv::pkg::client::listers::batch::internalversion {

namespace api = ::unicorv::pkg::apis::batch;
namespace listers = ::unicorv::client::listers;

using CronJobNamespaceLister = listers::NamespaceLister<api::CronJob>;
// Cron jobs need just the generic lister, while the job lister comes from expansion.h with its
// lookups. Including this header gives both.
class CronJobLister : public listers::NamespacedLister<api::CronJob> {
 public:
  using NamespacedLister::NamespacedLister;
  // A readable name for ByNamespace; the result covers the single namespace passed in.
  CronJobNamespaceLister CronJobs(std::string ns) const { return ByNamespace(std::move(ns)); }
};

}  // namespace unicorv::pkg::client::listers::batch::internalversion
