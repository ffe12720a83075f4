#include "pkg/registry/core/corestore/store.h"

#include "pkg/api/register.h"
#include "pkg/registry/cachesize/cachesize.h"

namespace unicorv::pkg::registry::core::corestore {

recipe::Binding Core() { return {&pkg::api::Scheme(), cachesize::WatchCacheSizeFor}; }

namespace {

StoreConfig Bound(StoreConfig cfg) {
  cfg.binding = Core();
  return cfg;
}

}  // namespace

base::Status Complete(Store& s, std::shared_ptr<const generic::RESTOptionsGetter> getter, const StoreConfig& cfg) {
  return recipe::Complete(s, std::move(getter), Bound(cfg));
}

base::Result<std::shared_ptr<REST>> NewREST(std::shared_ptr<const generic::RESTOptionsGetter> getter,
                                            const StoreConfig& cfg, std::vector<std::string> short_names,
                                            std::vector<std::string> categories) {
  return recipe::NewREST(std::move(getter), Bound(cfg), std::move(short_names), std::move(categories));
}

}  // namespace unicorv::pkg::registry::core::corestore
