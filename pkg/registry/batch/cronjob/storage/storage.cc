/*
 * Describes cron jobs to the shared groupkind builder, with no short names and no categories, and
 * returns the main storage together with the one for status writes.
 */
#include "pkg/registry/batch/cronjob/storage/storage.h"

#include "pkg/printers/storage/storage.h"
#include "pkg/registry/batch/cronjob/strategy.h"

namespace unicorv::pkg::registry::batch::cronjob::storage {

base::Result<groupkind::WithStatus> NewREST(groupkind::Getter getter) {
  namespace k = ::unicorv::pkg::registry::batch::cronjob;
  auto kind = groupkind::KindOf<k::api::CronJob, k::api::CronJobList>(k::api::kGroupName, "cronjobs", k::Strategy(), k::GetAttrs());
  kind.short_names = {};
  kind.categories = {};
  kind.table = ::unicorv::pkg::printers::storage::Default();
  // The getter is given away here, so nothing later may use it.
  return groupkind::NewWithStatus<k::api::CronJob, k::api::CronJobList>(std::move(getter), kind, k::StatusStrategy());
}

}  // namespace unicorv::pkg::registry::batch::cronjob::storage
