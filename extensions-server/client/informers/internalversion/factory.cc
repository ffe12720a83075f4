/*
 * Looks up an informer by group, version and resource, going through the same accessor chain as
 * typed callers so that both share one informer.
 */
#include "extensions-server/client/informers/internalversion/factory.h"

#include <fmt/format.h>

namespace unicorv::extensions_server::client::informers::internalversion {

base::Result<GenericInformer> SharedInformerFactory::ForResource(const machinery::runtime::schema::GroupVersionResource& r) {
  if (r.Group == apis::apiextensions::kGroupName && r.Version == machinery::runtime::kAPIVersionInternal &&
      r.Resource == "customresourcedefinitions") {
    // The plural resource name passed here is what the generic lister's not-found errors show.
    return GenericInformer{Apiextensions().InternalVersion().CustomResourceDefinitions().Informer(), {r.Group, r.Resource}};
  }
  return base::NotFound(fmt::format("no informer found for {{{} {} {}}}", r.Group, r.Version, r.Resource));
}

}  // namespace unicorv::extensions_server::client::informers::internalversion
