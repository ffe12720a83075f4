// Replica sets: status reset on create, generation raised by spec changes, the
// status path that keeps the spec, and "status.replicas" as a selectable
// field.
#pragma once

#include <memory>

#include "pkg/apis/extensions/types.h"
#include "pkg/registry/groupkind/strategy.h"
#include "server/registry/corestore/attrs.h"

namespace unicorv::pkg::registry::extensions::replicaset {

namespace groupkind = ::unicorv::pkg::registry::groupkind;
namespace api = ::unicorv::pkg::apis::extensions;

std::shared_ptr<const groupkind::MainStrategy<api::ReplicaSet>> Strategy();
std::shared_ptr<const groupkind::StatusStrategy<api::ReplicaSet>> StatusStrategy();
server::storage::AttrFunc GetAttrs();

}  // namespace unicorv::pkg::registry::extensions::replicaset
