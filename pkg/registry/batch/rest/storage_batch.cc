/*
 * Assembles the storages of the batch API group. BuildGroup calls back for the storage map of a
 * version, and the provider then records the extra kind that the scheduled-job paths need. A
 * failure to build a storage ends the call with its status.
 */
#include "pkg/registry/batch/rest/storage_batch.h"

#include "pkg/registry/batch/cronjob/storage/storage.h"
#include "pkg/registry/batch/job/storage/storage.h"

namespace unicorv::pkg::registry::batch::rest {

namespace {

using Getter = std::shared_ptr<const server::registry::generic::RESTOptionsGetter>;

base::Result<groupkind::StorageMap> VersionStorage(const groupkind::schema::GroupVersion& gv,
                                                   const groupkind::ResourceConfig& config, const Getter& getter) {
  groupkind::StorageMap m;
  // Cron jobs belong to v2alpha1 and jobs to v1, so the version is tested as well as the
  // configuration. When neither branch applies, the map is returned empty.
  if (gv.Version == "v2alpha1" && groupkind::Enabled(config, gv, "cronjobs")) {
    auto s = ::unicorv::pkg::registry::batch::cronjob::storage::NewREST(getter);
    if (!s.ok()) return s.status();
    m["cronjobs"] = s->main;
    m["cronjobs/status"] = s->status;
    // The second pair of names points at the same storages, so a cron job written under one name
    // is seen under the other.
    m["scheduledjobs"] = s->main;
    m["scheduledjobs/status"] = s->status;
  }
  if (gv.Version == "v1" && groupkind::Enabled(config, gv, "jobs")) {
    auto s = ::unicorv::pkg::registry::batch::job::storage::NewREST(getter);
    if (!s.ok()) return s.status();
    m["jobs"] = s->main;
    m["jobs/status"] = s->status;
  }
  return m;
}

}  // namespace

std::string RESTStorageProvider::GroupName() const { return "batch"; }

base::Result<std::pair<groupkind::GroupStorage, bool>> RESTStorageProvider::NewRESTStorage(
    const groupkind::ResourceConfig& config, std::shared_ptr<const server::registry::generic::RESTOptionsGetter> getter) const {
  auto g = groupkind::BuildGroup(GroupName(), {"v2alpha1", "v1"}, config, [&](const groupkind::schema::GroupVersion& gv) {
    return VersionStorage(gv, config, getter);
  });
  if (!g.ok()) return g.status();
  // The shared storages are built for CronJob, so the paths that answer as ScheduledJob are named
  // here. Without v2alpha1 the map stays empty.
  if (g->VersionedResourcesStorageMap.count("v2alpha1")) {
    const groupkind::schema::GroupVersionKind kind{"batch", "v2alpha1", "ScheduledJob"};
    g->SubresourceGroupVersionKind["scheduledjobs"] = kind;
    g->SubresourceGroupVersionKind["scheduledjobs/status"] = kind;
  }
  return std::pair{std::move(*g), true};
}

}  // namespace unicorv::pkg::registry::batch::rest
