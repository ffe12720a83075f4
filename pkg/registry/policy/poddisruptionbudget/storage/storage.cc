/*
 * Builds the main and status stores of disruption budgets from one description of the kind. The
 * main strategy travels inside that description, the status strategy is passed beside it, and the
 * caller receives both stores in one WithStatus.
 */
#include "pkg/registry/policy/poddisruptionbudget/storage/storage.h"

#include "pkg/printers/storage/storage.h"
#include "pkg/registry/policy/poddisruptionbudget/strategy.h"

namespace unicorv::pkg::registry::policy::poddisruptionbudget::storage {

base::Result<groupkind::WithStatus> NewREST(groupkind::Getter getter) {
  namespace k = ::unicorv::pkg::registry::policy::poddisruptionbudget;
  auto kind = groupkind::KindOf<k::api::PodDisruptionBudget, k::api::PodDisruptionBudgetList>(k::api::kGroupName, "poddisruptionbudgets", k::Strategy(), k::GetAttrs());
  kind.short_names = {"pdb"};
  kind.categories = {};
  kind.table = ::unicorv::pkg::printers::storage::Default();
  return groupkind::NewWithStatus<k::api::PodDisruptionBudget, k::api::PodDisruptionBudgetList>(std::move(getter), kind, k::StatusStrategy());
}

}  // namespace unicorv::pkg::registry::policy::poddisruptionbudget::storage
