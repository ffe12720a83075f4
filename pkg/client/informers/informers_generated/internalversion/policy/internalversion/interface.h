// The internal policy informers.
#pragma once

#include "client/informers/typed_informer.h"
#include "pkg/client/listers/policy/internalversion/listers.h"
#include "pkg/client/clientset_generated/internalclientset/clientset.h"

namespace unicorv::pkg::client::informers::informers_generated::internalversion::policy::internalversion {

namespace api = ::unicorv::pkg::apis::policy;
namespace listers = ::unicorv::pkg::client::listers::policy::internalversion;
namespace inf = ::unicorv::client::informers;
using CS = ::unicorv::pkg::client::clientset_generated::internalclientset::Clientset;

using PodDisruptionBudgetInformer = inf::TypedInformer<api::PodDisruptionBudget, listers::PodDisruptionBudgetLister, CS>;

// Reaches the disruption budget informer through a factory that the caller supplies and keeps. It
// stores no informer itself, so each accessor call puts the pieces together again.
class Interface {
 public:
  explicit Interface(inf::internalinterfaces::SharedInformerFactoryFor<CS>* f) : f_(f) {}
  // The lister type inside the result is the lookup-carrying alias from the policy expansion
  // header, which arrives through listers.h; that include chain has to stay intact for this to
  // compile.
  PodDisruptionBudgetInformer PodDisruptionBudgets() const {
    return {f_, inf::NewInformer<api::PodDisruptionBudget, CS>([](const CS& cs) { return cs.Policy()->PodDisruptionBudgets(""); }),
            {::unicorv::pkg::apis::policy::kGroupName, "poddisruptionbudget"}};
  }

 private:
  // Not owned; copying this class copies just the pointer, so the copies share one factory.
  inf::internalinterfaces::SharedInformerFactoryFor<CS>* f_;
};

}  // namespace unicorv::pkg::client::informers::informers_generated::internalversion::policy::internalversion
