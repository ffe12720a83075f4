// Pod security policies: cluster-scoped, validated on every write, with no
// generation rule of their own (updates keep the stored generation).
#pragma once

#include <memory>

#include "pkg/apis/extensions/types.h"
#include "pkg/registry/groupkind/strategy.h"
#include "server/registry/corestore/attrs.h"

namespace unicorv::pkg::registry::extensions::podsecuritypolicy {

namespace groupkind = ::unicorv::pkg::registry::groupkind;
namespace api = ::unicorv::pkg::apis::extensions;

std::shared_ptr<const groupkind::PlainStrategy<api::PodSecurityPolicy>> Strategy();
// Labels and "metadata.name".
server::storage::AttrFunc GetAttrs();

}  // namespace unicorv::pkg::registry::extensions::podsecuritypolicy
