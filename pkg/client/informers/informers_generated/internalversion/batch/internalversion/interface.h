// The internal batch informers.
#pragma once

#include "client/informers/typed_informer.h"
#include "pkg/client/listers/batch/internalversion/listers.h"
#include "pkg/client/clientset_generated/internalclientset/clientset.h"

namespace unicorv::pkg::client::informers::informers_generated::internalversion::batch::internalversion {

namespace api = ::unicorv::pkg::apis::batch;
namespace listers = ::unicorv::pkg::client::listers::batch::internalversion;
namespace inf = ::unicorv::client::informers;
using CS = ::unicorv::pkg::client::clientset_generated::internalclientset::Clientset;

using CronJobInformer = inf::TypedInformer<api::CronJob, listers::CronJobLister, CS>;
using JobInformer = inf::TypedInformer<api::Job, listers::JobLister, CS>;

class Interface {
 public:
  explicit Interface(inf::internalinterfaces::SharedInformerFactoryFor<CS>* f) : f_(f) {}
  CronJobInformer CronJobs() const {
    return {f_, inf::NewInformer<api::CronJob, CS>([](const CS& cs) { return cs.Batch()->CronJobs(""); }),
            {::unicorv::pkg::apis::batch::kGroupName, "cronjob"}};
  }
  JobInformer Jobs() const {
    return {f_, inf::NewInformer<api::Job, CS>([](const CS& cs) { return cs.Batch()->Jobs(""); }),
            {::unicorv::pkg::apis::batch::kGroupName, "job"}};
  }

 private:
  inf::internalinterfaces::SharedInformerFactoryFor<CS>* f_;
};

}  // namespace unicorv::pkg::client::informers::informers_generated::internalversion::batch::internalversion
