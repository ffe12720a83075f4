// The policy/v1beta1 listers: one per kind over its informer's cache.
#pragma once

#include <string>

#include "client/listers/lister.h"
#include "pkg/apis/policy/types.h"
#include "pkg/apis/policy/v1beta1/register.h"

namespace unicorv::client::listers::policy::v1beta1 {

namespace api = ::unicorv::pkg::apis::policy;

class PodDisruptionBudgetLister : public NamespacedLister<api::PodDisruptionBudget> {
 public:
  using NamespacedLister::NamespacedLister;
  ::unicorv::client::listers::NamespaceLister<api::PodDisruptionBudget> PodDisruptionBudgets(std::string ns) const { return ByNamespace(std::move(ns)); }
};

}  // namespace unicorv::client::listers::policy::v1beta1
