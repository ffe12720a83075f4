// Jobs: a selector and template labels generated from the job's own UID
// unless the selector is manual, status reset on create and kept on update,
// and the status path that keeps the spec.
#pragma once

#include <memory>

#include "pkg/apis/batch/types.h"
#include "pkg/registry/groupkind/strategy.h"
#include "server/registry/corestore/attrs.h"

namespace unicorv::pkg::registry::batch::job {

namespace groupkind = ::unicorv::pkg::registry::groupkind;
namespace api = ::unicorv::pkg::apis::batch;

// Fills in what a job without a manual selector must carry: template labels
// "controller-uid" and "job-name", selector label "controller-uid". Entries
// already there are left as they are.
void GenerateSelector(api::Job& job);

std::shared_ptr<const groupkind::MainStrategy<api::Job>> Strategy();
std::shared_ptr<const groupkind::StatusStrategy<api::Job>> StatusStrategy();
server::storage::AttrFunc GetAttrs();

}  // namespace unicorv::pkg::registry::batch::job
