#include "pkg/registry/core/configmap/storage/storage.h"

#include "pkg/printers/storage/storage.h"
#include "pkg/registry/core/configmap/strategy.h"

namespace unicorv::pkg::registry::core::configmap::storage {

base::Result<std::shared_ptr<REST>> NewREST(std::shared_ptr<const corestore::generic::RESTOptionsGetter> getter) {
  auto cfg = corestore::ConfigFor("configmaps", configmap::Strategy());
  cfg.new_func = [] { return machinery::runtime::MakeObject(api::ConfigMap{}); };
  cfg.new_list_func = [] { return machinery::runtime::MakeObject(api::ConfigMapList{}); };
  cfg.attrs = configmap::GetAttrs();
  cfg.table = ::unicorv::pkg::printers::storage::Default();
  cfg.return_deleted = false;
  return corestore::NewREST(std::move(getter), cfg, {"cm"});
}

}  // namespace unicorv::pkg::registry::core::configmap::storage
