// The controller revision storage.
#pragma once

#include "pkg/registry/groupkind/storage.h"

namespace unicorv::pkg::registry::apps::controllerrevision::storage {

namespace groupkind = ::unicorv::pkg::registry::groupkind;

// Takes the getter by value and passes it on; a failed build comes back as the Result's status.
base::Result<std::shared_ptr<groupkind::REST>> NewREST(groupkind::Getter getter);

}  // namespace unicorv::pkg::registry::apps::controllerrevision::storage
