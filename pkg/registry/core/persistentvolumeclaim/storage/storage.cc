/*
 * Builds the main and status endpoints for persistent volume claims. The main store is configured
 * and created first, and the status endpoint is a copy of it that differs in its update strategy.
 */
#include "pkg/registry/core/persistentvolumeclaim/storage/storage.h"

#include "pkg/printers/storage/storage.h"
#include "pkg/registry/core/persistentvolumeclaim/strategy.h"

namespace unicorv::pkg::registry::core::persistentvolumeclaim::storage {

base::Result<Storage> NewREST(std::shared_ptr<const corestore::generic::RESTOptionsGetter> getter) {
  auto cfg = corestore::ConfigFor("persistentvolumeclaims", persistentvolumeclaim::Strategy());
  cfg.new_func = [] { return machinery::runtime::MakeObject(api::PersistentVolumeClaim{}); };
  cfg.new_list_func = [] { return machinery::runtime::MakeObject(api::PersistentVolumeClaimList{}); };
  cfg.attrs = persistentvolumeclaim::GetAttrs();
  cfg.table = ::unicorv::pkg::printers::storage::Default();
  cfg.return_deleted = true;
  auto main = corestore::NewREST(std::move(getter), cfg, {"pvc"});
  // The error is passed on before any part of the result is filled, so a caller gets both
  // endpoints or neither.
  if (!main.ok()) return main.status();
  Storage s;
  s.Main = *main;
  s.Status = std::make_shared<StatusREST>(corestore::CopyWithUpdateStrategy(**main, persistentvolumeclaim::StatusStrategy()));
  return s;
}

}  // namespace unicorv::pkg::registry::core::persistentvolumeclaim::storage
