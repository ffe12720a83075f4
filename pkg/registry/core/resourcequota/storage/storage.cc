/*
 * Builds the quota store once and derives the status store from the finished one, so both share a
 * configuration and differ in their update strategy.
 */
#include "pkg/registry/core/resourcequota/storage/storage.h"

#include "pkg/printers/storage/storage.h"
#include "pkg/registry/core/resourcequota/strategy.h"

namespace unicorv::pkg::registry::core::resourcequota::storage {

base::Result<Storage> NewREST(std::shared_ptr<const corestore::generic::RESTOptionsGetter> getter) {
  auto cfg = corestore::ConfigFor("resourcequotas", resourcequota::Strategy());
  cfg.new_func = [] { return machinery::runtime::MakeObject(api::ResourceQuota{}); };
  cfg.new_list_func = [] { return machinery::runtime::MakeObject(api::ResourceQuotaList{}); };
  cfg.attrs = resourcequota::GetAttrs();
  cfg.table = ::unicorv::pkg::printers::storage::Default();
  cfg.return_deleted = true;
  auto main = corestore::NewREST(std::move(getter), cfg, {"quota"});
  // Checked before **main is read below, since a failed result holds no store to copy from.
  if (!main.ok()) return main.status();
  Storage s;
  s.Main = *main;
  s.Status = std::make_shared<StatusREST>(corestore::CopyWithUpdateStrategy(**main, resourcequota::StatusStrategy()));
  return s;
}

}  // namespace unicorv::pkg::registry::core::resourcequota::storage
