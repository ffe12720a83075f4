// Cron jobs: status reset on create and kept on update, and the status path
// that keeps the spec and checks what it writes.
#pragma once

#include <memory>

#include "pkg/apis/batch/types.h"
#include "pkg/registry/groupkind/strategy.h"
#include "server/registry/corestore/attrs.h"

namespace unicorv::pkg::registry::batch::cronjob {

namespace groupkind = ::unicorv::pkg::registry::groupkind;
namespace api = ::unicorv::pkg::apis::batch;

std::shared_ptr<const groupkind::MainStrategy<api::CronJob>> Strategy();
std::shared_ptr<const groupkind::StatusStrategy<api::CronJob>> StatusStrategy();
server::storage::AttrFunc GetAttrs();

}  // namespace unicorv::pkg::registry::batch::cronjob
