// The batch/v1 informers: one shared informer and lister per kind.
#pragma once

#include "client/informers/typed_informer.h"
#include "client/listers/batch/v1/listers.h"

namespace unicorv::client::informers::batch::v1 {

namespace api = ::unicorv::pkg::apis::batch::v1;
namespace listers = ::unicorv::client::listers::batch::v1;

using JobInformer = TypedInformer<api::Job, listers::JobLister>;

// Built from the raw factory pointer a group holds, so it must not be used once that factory is
// gone.
class Interface : public VersionAccessor<> {
 public:
  using VersionAccessor::VersionAccessor;
  JobInformer Jobs() const {
    // The empty namespace covers jobs of all namespaces. The maker runs only when the factory has
    // no informer for api::Job yet.
    return {f_, NewInformer<api::Job>([](const corvane::Clientset& cs) { return cs.BatchV1()->Jobs(""); }),
            {::unicorv::pkg::apis::batch::v1::SchemeGroupVersion().Group, "job"}};
  }
};

}  // namespace unicorv::client::informers::batch::v1
