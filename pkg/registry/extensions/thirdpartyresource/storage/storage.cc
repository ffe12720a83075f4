/*
 * Builds the store for ThirdPartyResource objects by filling a common store configuration with
 * this kind's strategy, attributes and empty-object makers.
 */
#include "pkg/registry/extensions/thirdpartyresource/storage/storage.h"

#include "pkg/registry/extensions/thirdpartyresource/strategy.h"
#include "pkg/registry/extensions/thirdpartyresourcedata/getter.h"

namespace unicorv::pkg::registry::extensions::thirdpartyresource::storage {

namespace corestore = ::unicorv::pkg::registry::core::corestore;

base::Result<std::shared_ptr<corestore::REST>> NewREST(
    std::shared_ptr<const ::unicorv::server::registry::generic::RESTOptionsGetter> getter) {
  namespace k = ::unicorv::pkg::registry::extensions::thirdpartyresource;
  corestore::StoreConfig cfg = corestore::ConfigFor("thirdpartyresources", k::Strategy());
  // ConfigFor is given only the resource name and the strategy, so the group is set here.
  cfg.group = "extensions";
  cfg.attrs = k::GetAttrs();
  cfg.new_func = [] { return machinery::runtime::MakeObject(k::ext::ThirdPartyResource{}); };
  cfg.new_list_func = [] { return machinery::runtime::MakeObject(k::ext::ThirdPartyResourceList{}); };
  // The getter is wrapped before the store sees it, which keeps the watch cache out of this
  // storage.
  return corestore::NewREST(thirdpartyresourcedata::UndecoratedGetter(std::move(getter)), cfg);
}

}  // namespace unicorv::pkg::registry::extensions::thirdpartyresource::storage
