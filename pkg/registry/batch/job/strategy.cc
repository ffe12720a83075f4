/*
 * Holds what is particular to jobs in the shared groupkind strategies: selector generation ahead
 * of validation, the orphaning default, and a field for selecting jobs by their success count.
 * Both strategies are built from the same rules, once each, and then shared.
 */
#include "pkg/registry/batch/job/strategy.h"

#include <utility>

#include "pkg/apis/batch/validation/validation.h"

namespace unicorv::pkg::registry::batch::job {

namespace corestore = ::unicorv::pkg::registry::core::corestore;
namespace rest = ::unicorv::server::registry::rest;
namespace validation = ::unicorv::pkg::apis::batch::validation;

// For a job named "plain" this gives the template labels job-name=plain and controller-uid=<its
// UID>, and a selector on that UID. The UID must already be set, or an empty value would be
// written in both places.
void GenerateSelector(api::Job& job) {
  auto& labels = job.Spec.Template.ObjectMeta.Labels;
  labels.try_emplace("job-name", job.ObjectMeta.Name);
  labels.try_emplace("controller-uid", job.ObjectMeta.UID);
  if (!job.Spec.Selector) job.Spec.Selector.emplace();
  job.Spec.Selector->MatchLabels.try_emplace("controller-uid", job.ObjectMeta.UID);
}

namespace {
groupkind::Rules<api::Job> Rules() {
  groupkind::Rules<api::Job> r;
  r.orphan_dependents = true;
  r.validate = [](api::Job& job) {
    // Generation has to come first, because validation judges the filled-in job. An unset
    // ManualSelector counts as false.
    if (!job.Spec.ManualSelector.value_or(false)) GenerateSelector(job);
    return validation::ValidateJob(job);
  };
  r.validate_update = [](api::Job& job, api::Job& old) {
    // Judged as sent before the update check writes into it: two arguments
    // of one call have no set order.
    auto errs = validation::ValidateJob(job);
    // Nothing is generated on an update, so one that drops the selector is refused.
    return groupkind::Both(std::move(errs), validation::ValidateJobUpdate(job, old));
  };
  r.validate_status = [](api::Job& job, api::Job& old) { return validation::ValidateJobUpdateStatus(job, old); };
  return r;
}
}  // namespace

std::shared_ptr<const groupkind::MainStrategy<api::Job>> Strategy() {
  static const auto s = std::make_shared<const groupkind::MainStrategy<api::Job>>(Rules());
  return s;
}

std::shared_ptr<const groupkind::StatusStrategy<api::Job>> StatusStrategy() {
  static const auto s = std::make_shared<const groupkind::StatusStrategy<api::Job>>(Rules());
  return s;
}

server::storage::AttrFunc GetAttrs() {
  return server::registry::corestore::MakeAttrFunc(server::registry::corestore::AttrSpec<api::Job>{
      "given object is not a job.", true, [](const api::Job& j) {
        // The count is turned into decimal text, so 3 successes match the selector
        // "status.successful=3".
        return machinery::fields::Set{{"status.successful", std::to_string(j.Status.Succeeded)}};
      }});
}

}  // namespace unicorv::pkg::registry::batch::job
