// The policy listers with lookups.
#pragma once

#include "client/listers/lookups.h"
#include "pkg/apis/policy/types.h"

namespace unicorv::client::listers::policy::v1beta1 {

using PodDisruptionBudgetLister = PodDisruptionBudgetListerFor<::unicorv::pkg::apis::policy::PodDisruptionBudget>;
using PodDisruptionBudgetNamespaceLister = ::unicorv::client::listers::NamespaceLister<::unicorv::pkg::apis::policy::PodDisruptionBudget>;

}  // namespace unicorv::client::listers::policy::v1beta1
