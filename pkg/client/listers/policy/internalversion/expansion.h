// The internal policy listers with lookups.
#pragma once

#include "client/listers/lookups.h"
#include "pkg/apis/policy/types.h"

namespace unicorv::pkg::client::listers::policy::internalversion {

using PodDisruptionBudgetNamespaceLister = ::unicorv::client::listers::NamespaceLister<::unicorv::pkg::apis::policy::PodDisruptionBudget>;
using PodDisruptionBudgetLister = ::unicorv::client::listers::PodDisruptionBudgetListerFor<::unicorv::pkg::apis::policy::PodDisruptionBudget>;

}  // namespace unicorv::pkg::client::listers::policy::internalversion
