// Daemon sets: status reset on create, the template generation that follows
// template changes, and the status path that keeps the spec.
#pragma once

#include <memory>

#include "pkg/apis/extensions/types.h"
#include "pkg/registry/groupkind/strategy.h"
#include "server/registry/corestore/attrs.h"

namespace unicorv::pkg::registry::extensions::daemonset {

namespace groupkind = ::unicorv::pkg::registry::groupkind;
namespace api = ::unicorv::pkg::apis::extensions;

std::shared_ptr<const groupkind::MainStrategy<api::DaemonSet>> Strategy();
std::shared_ptr<const groupkind::StatusStrategy<api::DaemonSet>> StatusStrategy();
server::storage::AttrFunc GetAttrs();

}  // namespace unicorv::pkg::registry::extensions::daemonset
