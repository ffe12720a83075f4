/*
 * Describes stateful sets to the generic storage layer and gets back a main store and a status
 * store. Both are built from one kind description but under different strategies, so names,
 * categories and the table printer have to be set before NewWithStatus is called.
 */
#include "pkg/registry/apps/statefulset/storage/storage.h"

#include "pkg/printers/storage/storage.h"
#include "pkg/registry/apps/statefulset/strategy.h"

namespace unicorv::pkg::registry::apps::statefulset::storage {

base::Result<groupkind::WithStatus> NewREST(groupkind::Getter getter) {
  namespace k = ::unicorv::pkg::registry::apps::statefulset;
  auto kind = groupkind::KindOf<k::api::StatefulSet, k::api::StatefulSetList>(k::api::kGroupName, "statefulsets", k::Strategy(), k::GetAttrs());
  kind.short_names = {"sts"};
  kind.categories = {"all"};
  kind.table = ::unicorv::pkg::printers::storage::Default();
  return groupkind::NewWithStatus<k::api::StatefulSet, k::api::StatefulSetList>(std::move(getter), kind, k::StatusStrategy());
}

}  // namespace unicorv::pkg::registry::apps::statefulset::storage
