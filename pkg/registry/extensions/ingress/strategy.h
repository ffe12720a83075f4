// Ingresses: status reset on create and kept on update, generation raised by
// spec changes, and the status path that keeps the spec.
#pragma once

#include <memory>

#include "pkg/apis/extensions/types.h"
#include "pkg/registry/groupkind/strategy.h"
#include "server/registry/corestore/attrs.h"

namespace unicorv::pkg::registry::extensions::ingress {

namespace groupkind = ::unicorv::pkg::registry::groupkind;
namespace api = ::unicorv::pkg::apis::extensions;

std::shared_ptr<const groupkind::MainStrategy<api::Ingress>> Strategy();
std::shared_ptr<const groupkind::StatusStrategy<api::Ingress>> StatusStrategy();
server::storage::AttrFunc GetAttrs();

}  // namespace unicorv::pkg::registry::extensions::ingress
