// The policy/v1beta1 informers: one shared informer and lister per kind.
#pragma once

#include "client/informers/typed_informer.h"
#include "client/listers/policy/v1beta1/listers.h"

namespace unicorv::client::informers::policy::v1beta1 {

namespace api = ::unicorv::pkg::apis::policy;
namespace listers = ::unicorv::client::listers::policy::v1beta1;

using PodDisruptionBudgetInformer = TypedInformer<api::PodDisruptionBudget, listers::PodDisruptionBudgetLister>;

class Interface : public VersionAccessor<> {
 public:
  using VersionAccessor::VersionAccessor;
  PodDisruptionBudgetInformer PodDisruptionBudgets() const {
    return {f_, NewInformer<api::PodDisruptionBudget>([](const corvane::Clientset& cs) { return cs.PolicyV1beta1()->PodDisruptionBudgets(""); }),
            {::unicorv::pkg::apis::policy::v1beta1::SchemeGroupVersion().Group, "poddisruptionbudget"}};
  }
};

}  // namespace unicorv::client::informers::policy::v1beta1
