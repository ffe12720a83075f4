#include "pkg/registry/core/limitrange/storage/storage.h"

#include "pkg/printers/storage/storage.h"
#include "pkg/registry/core/limitrange/strategy.h"

namespace unicorv::pkg::registry::core::limitrange::storage {

base::Result<std::shared_ptr<REST>> NewREST(std::shared_ptr<const corestore::generic::RESTOptionsGetter> getter) {
  auto cfg = corestore::ConfigFor("limitranges", limitrange::Strategy());
  cfg.new_func = [] { return machinery::runtime::MakeObject(api::LimitRange{}); };
  cfg.new_list_func = [] { return machinery::runtime::MakeObject(api::LimitRangeList{}); };
  cfg.attrs = limitrange::GetAttrs();
  cfg.table = ::unicorv::pkg::printers::storage::Default();
  cfg.return_deleted = false;
  cfg.export_strategy = limitrange::Strategy();
  return corestore::NewREST(std::move(getter), cfg, {"limits"});
}

}  // namespace unicorv::pkg::registry::core::limitrange::storage
