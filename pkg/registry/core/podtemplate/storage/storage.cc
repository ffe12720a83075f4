/*
 * Builds the pod template store by filling one config with factories, selection attributes, a
 * table printer and the strategy, then handing it to the shared constructor.
 */
#include "pkg/registry/core/podtemplate/storage/storage.h"

#include "pkg/printers/storage/storage.h"
#include "pkg/registry/core/podtemplate/strategy.h"

namespace unicorv::pkg::registry::core::podtemplate::storage {

base::Result<std::shared_ptr<REST>> NewREST(std::shared_ptr<const corestore::generic::RESTOptionsGetter> getter) {
  auto cfg = corestore::ConfigFor("podtemplates", podtemplate::Strategy());
  cfg.new_func = [] { return machinery::runtime::MakeObject(api::PodTemplate{}); };
  cfg.new_list_func = [] { return machinery::runtime::MakeObject(api::PodTemplateList{}); };
  cfg.attrs = podtemplate::GetAttrs();
  cfg.table = ::unicorv::pkg::printers::storage::Default();
  cfg.return_deleted = true;
  // The same shared object as the main strategy above, since the class implements both interfaces.
  cfg.export_strategy = podtemplate::Strategy();
  return corestore::NewREST(std::move(getter), cfg, {});
}

}  // namespace unicorv::pkg::registry::core::podtemplate::storage
