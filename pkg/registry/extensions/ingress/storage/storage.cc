/*
 * Describes ingresses to the shared store builder and gets back a main store and a status store.
 */
#include "pkg/registry/extensions/ingress/storage/storage.h"

#include "pkg/printers/storage/storage.h"
#include "pkg/registry/extensions/ingress/strategy.h"

namespace unicorv::pkg::registry::extensions::ingress::storage {

base::Result<groupkind::WithStatus> NewREST(groupkind::Getter getter) {
  namespace k = ::unicorv::pkg::registry::extensions::ingress;
  auto kind = groupkind::KindOf<k::api::Ingress, k::api::IngressList>(k::api::kGroupName, "ingresses", k::Strategy(), k::GetAttrs());
  kind.short_names = {"ing"};
  kind.categories = {};
  kind.table = ::unicorv::pkg::printers::storage::Default();
  // The names and table have to be set on `kind` before this call, which builds the stores from
  // it.
  return groupkind::NewWithStatus<k::api::Ingress, k::api::IngressList>(std::move(getter), kind, k::StatusStrategy());
}

}  // namespace unicorv::pkg::registry::extensions::ingress::storage
