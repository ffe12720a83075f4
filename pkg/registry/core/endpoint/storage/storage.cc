#include "pkg/registry/core/endpoint/storage/storage.h"

#include "pkg/printers/storage/storage.h"
#include "pkg/registry/core/endpoint/strategy.h"

namespace unicorv::pkg::registry::core::endpoint::storage {

base::Result<std::shared_ptr<REST>> NewREST(std::shared_ptr<const corestore::generic::RESTOptionsGetter> getter) {
  auto cfg = corestore::ConfigFor("endpoints", endpoint::Strategy());
  cfg.new_func = [] { return machinery::runtime::MakeObject(api::Endpoints{}); };
  cfg.new_list_func = [] { return machinery::runtime::MakeObject(api::EndpointsList{}); };
  cfg.attrs = endpoint::GetAttrs();
  cfg.table = ::unicorv::pkg::printers::storage::Default();
  cfg.return_deleted = false;
  return corestore::NewREST(std::move(getter), cfg, {"ep"});
}

}  // namespace unicorv::pkg::registry::core::endpoint::storage
