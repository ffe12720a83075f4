// The batch/v2alpha1 informers: one shared informer and lister per kind.
#pragma once

#include "client/informers/typed_informer.h"
#include "client/listers/batch/v2alpha1/listers.h"

namespace unicorv::client::informers::batch::v2alpha1 {

namespace api = ::unicorv::pkg::apis::batch::v2alpha1;
namespace listers = ::unicorv::client::listers::batch::v2alpha1;

using CronJobInformer = TypedInformer<api::CronJob, listers::CronJobLister>;

class Interface : public VersionAccessor<> {
 public:
  using VersionAccessor::VersionAccessor;
  CronJobInformer CronJobs() const {
    // The list goes to /apis/batch/v2alpha1/cronjobs, with no namespace in the path because the
    // argument is empty. The factory's key is the record type api::CronJob, so asking twice leads
    // to the same informer and the same cache.
    return {f_, NewInformer<api::CronJob>([](const corvane::Clientset& cs) { return cs.BatchV2alpha1()->CronJobs(""); }),
            {::unicorv::pkg::apis::batch::v2alpha1::SchemeGroupVersion().Group, "cronjob"}};
  }
};

}  // namespace unicorv::client::informers::batch::v2alpha1
