// Horizontal pod autoscalers: status reset on create and kept on update, and
// the status path that keeps the spec.
#pragma once

#include <memory>

#include "pkg/apis/autoscaling/types.h"
#include "pkg/registry/groupkind/strategy.h"
#include "server/registry/corestore/attrs.h"

namespace unicorv::pkg::registry::autoscaling::horizontalpodautoscaler {

namespace groupkind = ::unicorv::pkg::registry::groupkind;
namespace api = ::unicorv::pkg::apis::autoscaling;

std::shared_ptr<const groupkind::MainStrategy<api::HorizontalPodAutoscaler>> Strategy();
std::shared_ptr<const groupkind::StatusStrategy<api::HorizontalPodAutoscaler>> StatusStrategy();
server::storage::AttrFunc GetAttrs();

}  // namespace unicorv::pkg::registry::autoscaling::horizontalpodautoscaler
