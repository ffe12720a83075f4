// REST options for the third-party storages: no watch cache, so lists and
// watches go to the store.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "server/registry/generic/options.h"

namespace unicorv::pkg::registry::extensions::thirdpartyresourcedata {

namespace generic = ::unicorv::server::registry::generic;
using Getter = std::shared_ptr<const generic::RESTOptionsGetter>;

// `getter`'s options with the bare storage decorator and, when given,
// another resource prefix.
Getter UndecoratedGetter(Getter getter, std::optional<std::string> resource_prefix = std::nullopt);

}  // namespace unicorv::pkg::registry::extensions::thirdpartyresourcedata
