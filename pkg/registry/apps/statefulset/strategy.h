// Stateful sets: status reset on create, generation raised by spec changes,
// and the status path that keeps the spec.
#pragma once

#include <memory>

#include "pkg/apis/apps/types.h"
#include "pkg/registry/groupkind/strategy.h"
#include "server/registry/corestore/attrs.h"

namespace unicorv::pkg::registry::apps::statefulset {

namespace groupkind = ::unicorv::pkg::registry::groupkind;
namespace api = ::unicorv::pkg::apis::apps;

std::shared_ptr<const groupkind::MainStrategy<api::StatefulSet>> Strategy();
std::shared_ptr<const groupkind::StatusStrategy<api::StatefulSet>> StatusStrategy();
server::storage::AttrFunc GetAttrs();

}  // namespace unicorv::pkg::registry::apps::statefulset
