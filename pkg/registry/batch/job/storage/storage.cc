/*
 * Describes jobs to the shared groupkind builder, with no short names but in the "all" category,
 * and returns the main storage together with the one for status writes.
 */
#include "pkg/registry/batch/job/storage/storage.h"

#include "pkg/printers/storage/storage.h"
#include "pkg/registry/batch/job/strategy.h"

namespace unicorv::pkg::registry::batch::job::storage {

base::Result<groupkind::WithStatus> NewREST(groupkind::Getter getter) {
  namespace k = ::unicorv::pkg::registry::batch::job;
  auto kind = groupkind::KindOf<k::api::Job, k::api::JobList>(k::api::kGroupName, "jobs", k::Strategy(), k::GetAttrs());
  kind.short_names = {};
  kind.categories = {"all"};
  kind.table = ::unicorv::pkg::printers::storage::Default();
  // Moves the getter out, so it cannot be used after this call.
  return groupkind::NewWithStatus<k::api::Job, k::api::JobList>(std::move(getter), kind, k::StatusStrategy());
}

}  // namespace unicorv::pkg::registry::batch::job::storage
