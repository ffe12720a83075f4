/*
 * Describes storage classes as a kind, with their strategy, short name, delete behaviour and table
 * printing, and has the shared groupkind code build the REST storage from that.
 */
#include "pkg/registry/storage/storageclass/storage/storage.h"

#include "pkg/printers/storage/storage.h"
#include "pkg/registry/storage/storageclass/strategy.h"

namespace unicorv::pkg::registry::storage::storageclass::storage {

base::Result<std::shared_ptr<groupkind::REST>> NewREST(groupkind::Getter getter) {
  namespace k = ::unicorv::pkg::registry::storage::storageclass;
  auto kind = groupkind::KindOf<k::api::StorageClass, k::api::StorageClassList>(k::api::kGroupName, "storageclasses", k::Strategy(), k::GetAttrs());
  kind.short_names = {"sc"};
  // Makes a delete answer with the removed object, which the storage test relies on.
  kind.return_deleted = true;
  kind.table = ::unicorv::pkg::printers::storage::Default();
  return groupkind::NewREST<k::api::StorageClass, k::api::StorageClassList>(std::move(getter), kind);
}

}  // namespace unicorv::pkg::registry::storage::storageclass::storage
