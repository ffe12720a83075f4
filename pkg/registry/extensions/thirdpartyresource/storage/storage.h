// The "thirdpartyresources" storage of the extensions group. It has no watch
// cache: lists and watches go to the store.
#pragma once

#include <memory>

#include "pkg/registry/core/corestore/store.h"
#include "server/registry/generic/options.h"

namespace unicorv::pkg::registry::extensions::thirdpartyresource::storage {

base::Result<std::shared_ptr<::unicorv::pkg::registry::core::corestore::REST>> NewREST(
    std::shared_ptr<const ::unicorv::server::registry::generic::RESTOptionsGetter> getter);

}  // namespace unicorv::pkg::registry::extensions::thirdpartyresource::storage
