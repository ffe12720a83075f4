// The storage of one custom resource: the generic store over custom resource
// objects, lists carrying the definition's list kind.
#pragma once

#include <memory>

#include "extensions-server/registry/customresource/strategy.h"
#include "server/registry/generic/options.h"
#include "server/registry/generic/registry/store.h"

namespace unicorv::extensions_server::registry::customresource {

using REST = ::unicorv::server::registry::generic::registry::Store;

// Panics (a start-up fault of the definition) when the store cannot be
// completed.
std::shared_ptr<REST> NewREST(const machinery::runtime::schema::GroupResource& resource,
                              const runtime::GroupVersionKind& list_kind, const runtime::ObjectCopier* copier,
                              std::shared_ptr<const CustomResourceDefinitionStorageStrategy> strategy,
                              std::shared_ptr<const ::unicorv::server::registry::generic::RESTOptionsGetter> getter);

}  // namespace unicorv::extensions_server::registry::customresource
