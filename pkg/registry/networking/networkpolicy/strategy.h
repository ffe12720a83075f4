// Network policies of the networking group: generation 1 on create, and a
// spec that updates cannot change.
#pragma once

#include <memory>

#include "pkg/apis/networking/types.h"
#include "pkg/registry/groupkind/strategy.h"
#include "server/registry/corestore/attrs.h"

namespace unicorv::pkg::registry::networking::networkpolicy {

namespace groupkind = ::unicorv::pkg::registry::groupkind;
namespace api = ::unicorv::pkg::apis::networking;

std::shared_ptr<const groupkind::PlainStrategy<api::NetworkPolicy>> Strategy();
server::storage::AttrFunc GetAttrs();

}  // namespace unicorv::pkg::registry::networking::networkpolicy
