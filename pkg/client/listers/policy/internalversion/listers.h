// The internal policy listers: one per kind over its informer's cache.
#pragma once

#include <string>

#include "client/listers/lister.h"
#include "pkg/apis/policy/types.h"

namespace unicorv::pkg::client::listers::policy::internalversion {

namespace api = ::unicorv::pkg::apis::policy;
namespace listers = ::unicorv::client::listers;

class PodDisruptionBudgetLister : public listers::NamespacedLister<api::PodDisruptionBudget> {
 public:
  using NamespacedLister::NamespacedLister;
  listers::NamespaceLister<api::PodDisruptionBudget> PodDisruptionBudgets(std::string ns) const { return ByNamespace(std::move(ns)); }
};

}  // namespace unicorv::pkg::client::listers::policy::internalversion
