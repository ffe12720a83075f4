/*
 * Holds what is particular to cron jobs in the shared groupkind strategies: the validation hooks,
 * the orphaning default and the attribute function. Both strategies are built from the same rules,
 * once each, and handed out as shared const objects.
 */
#include "pkg/registry/batch/cronjob/strategy.h"

#include "pkg/apis/batch/validation/validation.h"
#include "machinery/api/validation/objectmeta.h"

namespace unicorv::pkg::registry::batch::cronjob {

namespace corestore = ::unicorv::pkg::registry::core::corestore;
namespace rest = ::unicorv::server::registry::rest;
namespace validation = ::unicorv::pkg::apis::batch::validation;

namespace field = ::unicorv::machinery::util::validation::field;

namespace {
groupkind::Rules<api::CronJob> Rules() {
  groupkind::Rules<api::CronJob> r;
  // Makes a delete that names no policy keep the jobs already made, by way of the "orphan"
  // finalizer.
  r.orphan_dependents = true;
  r.validate = [](api::CronJob& c) { return validation::ValidateCronJob(c); };
  // The old object is ignored: an update has to pass the same full validation as a new cron job.
  r.validate_update = [](api::CronJob& c, api::CronJob&) { return validation::ValidateCronJob(c); };
  // A status write faces the metadata update rules, and every active entry
  // must name its job.
  r.validate_status = [](api::CronJob& now, api::CronJob& old) {
    field::ErrorList errs = machinery::api::validation::ValidateObjectMetaUpdate(now.ObjectMeta, old.ObjectMeta, field::NewPath("metadata"));
    const field::Path active = field::NewPath("status", "active");
    // Each nameless entry adds its own error to those of the metadata, so one answer lists them
    // together. An empty active list adds none.
    for (size_t i = 0; i < now.Status.Active.size(); ++i) {
      if (now.Status.Active[i].Name.empty()) errs.push_back(field::Required(active.Index(i).Child("name"), ""));
    }
    return errs;
  };
  return r;
}
}  // namespace

std::shared_ptr<const groupkind::MainStrategy<api::CronJob>> Strategy() {
  // Created on the first call, with thread-safe initialisation, and returned unchanged by later
  // ones.
  static const auto s = std::make_shared<const groupkind::MainStrategy<api::CronJob>>(Rules());
  return s;
}

std::shared_ptr<const groupkind::StatusStrategy<api::CronJob>> StatusStrategy() {
  static const auto s = std::make_shared<const groupkind::StatusStrategy<api::CronJob>>(Rules());
  return s;
}

server::storage::AttrFunc GetAttrs() {
  return server::registry::corestore::MakeAttrFunc(
      server::registry::corestore::AttrSpec<api::CronJob>{"given object is not a scheduled job.", true});
}

}  // namespace unicorv::pkg::registry::batch::cronjob
