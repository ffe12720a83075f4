/*
 * Builds the two endpoints for persistent volumes. The main one is made from a full store
 * configuration, and the status one is then copied from it with only the update strategy replaced.
 */
#include "pkg/registry/core/persistentvolume/storage/storage.h"

#include "pkg/printers/storage/storage.h"
#include "pkg/registry/core/persistentvolume/strategy.h"

namespace unicorv::pkg::registry::core::persistentvolume::storage {

base::Result<Storage> NewREST(std::shared_ptr<const corestore::generic::RESTOptionsGetter> getter) {
  auto cfg = corestore::ConfigFor("persistentvolumes", persistentvolume::Strategy());
  cfg.new_func = [] { return machinery::runtime::MakeObject(api::PersistentVolume{}); };
  cfg.new_list_func = [] { return machinery::runtime::MakeObject(api::PersistentVolumeList{}); };
  cfg.attrs = persistentvolume::GetAttrs();
  cfg.table = ::unicorv::pkg::printers::storage::Default();
  cfg.return_deleted = true;
  auto main = corestore::NewREST(std::move(getter), cfg, {"pv"});
  // Must come before the copy below, which dereferences the main store and has nothing to work
  // from when that failed.
  if (!main.ok()) return main.status();
  Storage s;
  s.Main = *main;
  s.Status = std::make_shared<StatusREST>(corestore::CopyWithUpdateStrategy(**main, persistentvolume::StatusStrategy()));
  return s;
}

}  // namespace unicorv::pkg::registry::core::persistentvolume::storage
