/*
 * Builds the pair of stores for services over one set of options. The main store is configured
 * first with the service strategy, and the status store is then derived from it as a copy with
 * another update strategy.
 */
#include "pkg/registry/core/service/storage/storage.h"

#include "pkg/printers/storage/storage.h"
#include "pkg/registry/core/service/strategy.h"

namespace unicorv::pkg::registry::core::service::storage {

base::Result<ServiceStorage> NewREST(std::shared_ptr<const corestore::generic::RESTOptionsGetter> getter) {
  auto cfg = corestore::ConfigFor("services", service::Strategy());
  cfg.new_func = [] { return machinery::runtime::MakeObject(api::Service{}); };
  cfg.new_list_func = [] { return machinery::runtime::MakeObject(api::ServiceList{}); };
  cfg.attrs = service::GetAttrs();
  cfg.table = ::unicorv::pkg::printers::storage::Default();
  cfg.export_strategy = service::Strategy();
  auto main = corestore::NewREST(std::move(getter), cfg, {"svc"}, {"all"});
  // Nothing is derived from a main store that failed to build.
  if (!main.ok()) return main.status();
  ServiceStorage s;
  s.Service = *main;
  s.Status = std::make_shared<StatusREST>(corestore::CopyWithUpdateStrategy(**main, service::StatusStrategy()));
  return s;
}

}  // namespace unicorv::pkg::registry::core::service::storage
