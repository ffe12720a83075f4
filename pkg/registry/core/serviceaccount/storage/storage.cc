/*
 * Configures the service account store: the strategy, empty object and list makers, selectable
 * attributes and table output, with "sa" as its short name.
 */
#include "pkg/registry/core/serviceaccount/storage/storage.h"

#include "pkg/printers/storage/storage.h"
#include "pkg/registry/core/serviceaccount/strategy.h"

namespace unicorv::pkg::registry::core::serviceaccount::storage {

base::Result<std::shared_ptr<REST>> NewREST(std::shared_ptr<const corestore::generic::RESTOptionsGetter> getter) {
  auto cfg = corestore::ConfigFor("serviceaccounts", serviceaccount::Strategy());
  cfg.new_func = [] { return machinery::runtime::MakeObject(api::ServiceAccount{}); };
  cfg.new_list_func = [] { return machinery::runtime::MakeObject(api::ServiceAccountList{}); };
  cfg.attrs = serviceaccount::GetAttrs();
  cfg.table = ::unicorv::pkg::printers::storage::Default();
  // Makes a delete answer the deleted account itself, which callers can then read from the result.
  cfg.return_deleted = true;
  return corestore::NewREST(std::move(getter), cfg, {"sa"});
}

}  // namespace unicorv::pkg::registry::core::serviceaccount::storage
