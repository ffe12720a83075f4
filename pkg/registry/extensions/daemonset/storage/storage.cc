/*
 * Builds the daemon set storage pair, a main store and a status store, from one kind record and
 * two strategies.
 */
#include "pkg/registry/extensions/daemonset/storage/storage.h"

#include "pkg/printers/storage/storage.h"
#include "pkg/registry/extensions/daemonset/strategy.h"

namespace unicorv::pkg::registry::extensions::daemonset::storage {

base::Result<groupkind::WithStatus> NewREST(groupkind::Getter getter) {
  namespace k = ::unicorv::pkg::registry::extensions::daemonset;
  auto kind = groupkind::KindOf<k::api::DaemonSet, k::api::DaemonSetList>(k::api::kGroupName, "daemonsets", k::Strategy(), k::GetAttrs());
  kind.short_names = {"ds"};
  kind.categories = {};
  kind.table = ::unicorv::pkg::printers::storage::Default();
  // The getter is moved from here and must not be used afterwards; a failed build comes back in
  // the Result.
  return groupkind::NewWithStatus<k::api::DaemonSet, k::api::DaemonSetList>(std::move(getter), kind, k::StatusStrategy());
}

}  // namespace unicorv::pkg::registry::extensions::daemonset::storage
