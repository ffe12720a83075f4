#include "pkg/registry/core/event/storage/storage.h"

#include "pkg/printers/storage/storage.h"
#include "pkg/registry/core/event/strategy.h"
#include "server/registry/generic/storage_decorator.h"

namespace unicorv::pkg::registry::core::event::storage {

base::Result<std::shared_ptr<REST>> NewREST(std::shared_ptr<const corestore::generic::RESTOptionsGetter> getter,
                                            uint64_t ttl_seconds) {
  auto opts = getter->GetRESTOptions({"", "events"});
  if (!opts.ok()) return opts.status();
  auto fixed = std::make_shared<corestore::generic::RESTOptions>(*opts);
  fixed->Decorator = corestore::generic::UndecoratedStorage;

  auto cfg = corestore::ConfigFor("events", event::Strategy());
  cfg.new_func = [] { return machinery::runtime::MakeObject(api::Event{}); };
  cfg.new_list_func = [] { return machinery::runtime::MakeObject(api::EventList{}); };
  cfg.attrs = event::GetAttrs();
  cfg.table = ::unicorv::pkg::printers::storage::Default();
  cfg.ttl = [ttl_seconds](machinery::runtime::Object&, int64_t, bool) -> std::pair<uint64_t, corestore::rest::Error> {
    return {ttl_seconds, {}};
  };
  return corestore::NewREST(fixed, cfg, {"ev"});
}

}  // namespace unicorv::pkg::registry::core::event::storage
