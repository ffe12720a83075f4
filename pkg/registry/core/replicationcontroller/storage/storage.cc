/*
 * Builds the stores for replication controllers from one options getter: the main store, a status
 * store copied from it, and a scale that works through it. NewStorage calls NewREST and bundles
 * the three. If the main store cannot be built, its status is returned and nothing else is made.
 */
#include "pkg/registry/core/replicationcontroller/storage/storage.h"

#include "pkg/printers/storage/storage.h"
#include "pkg/registry/core/replicationcontroller/strategy.h"

namespace unicorv::pkg::registry::core::replicationcontroller::storage {

base::Result<std::pair<std::shared_ptr<REST>, std::shared_ptr<StatusREST>>> NewREST(
    std::shared_ptr<const corestore::generic::RESTOptionsGetter> getter) {
  auto cfg = corestore::ConfigFor("replicationcontrollers", replicationcontroller::Strategy());
  cfg.new_func = [] { return machinery::runtime::MakeObject(api::ReplicationController{}); };
  cfg.new_list_func = [] { return machinery::runtime::MakeObject(api::ReplicationControllerList{}); };
  cfg.attrs = replicationcontroller::GetAttrs();
  cfg.table = ::unicorv::pkg::printers::storage::Default();
  auto main = corestore::NewREST(std::move(getter), cfg, {"rc"}, {"all"});
  if (!main.ok()) return main.status();
  auto status =
      std::make_shared<StatusREST>(corestore::CopyWithUpdateStrategy(**main, replicationcontroller::StatusStrategy()));
  // `main` may be moved from only now, after the status copy has read it.
  return std::pair{*std::move(main), std::move(status)};
}

base::Result<ControllerStorage> NewStorage(std::shared_ptr<const corestore::generic::RESTOptionsGetter> getter) {
  auto made = NewREST(std::move(getter));
  if (!made.ok()) return made.status();
  ControllerStorage s;
  s.Controller = made->first;
  s.Status = made->second;
  // Sharing the main store means that a scale write passes the main update strategy, so a new
  // count raises the generation.
  s.Scale = std::make_shared<ScaleREST>(s.Controller);
  return s;
}

}  // namespace unicorv::pkg::registry::core::replicationcontroller::storage
