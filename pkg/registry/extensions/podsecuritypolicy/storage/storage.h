// The podsecuritypolicies storage ("psp"); a delete answers with the
// deleted policy.
#pragma once

#include <memory>

#include "pkg/registry/groupkind/storage.h"

namespace unicorv::pkg::registry::extensions::podsecuritypolicy::storage {

namespace groupkind = ::unicorv::pkg::registry::groupkind;

base::Result<std::shared_ptr<groupkind::REST>> NewREST(groupkind::Getter getter);

}  // namespace unicorv::pkg::registry::extensions::podsecuritypolicy::storage
