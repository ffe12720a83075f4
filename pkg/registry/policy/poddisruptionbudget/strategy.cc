#include "pkg/registry/policy/poddisruptionbudget/strategy.h"

#include <utility>

#include "pkg/apis/policy/validation/validation.h"
#include "machinery/api/validation/objectmeta.h"

namespace unicorv::pkg::registry::policy::poddisruptionbudget {

namespace corestore = ::unicorv::pkg::registry::core::corestore;
namespace rest = ::unicorv::server::registry::rest;
namespace validation = ::unicorv::pkg::apis::policy::validation;

namespace field = ::unicorv::machinery::util::validation::field;

namespace {
groupkind::Rules<api::PodDisruptionBudget> Rules() {
  groupkind::Rules<api::PodDisruptionBudget> r;
  r.generation = true;
  r.unconditional_update = false;
  r.validate = [](api::PodDisruptionBudget& p) { return validation::ValidatePodDisruptionBudget(p); };
  r.validate_update = [](api::PodDisruptionBudget& p, api::PodDisruptionBudget& old) {
    // Judged as sent before the update check writes into it: two arguments
    // of one call have no set order.
    auto errs = validation::ValidatePodDisruptionBudget(p);
    return groupkind::Both(std::move(errs), validation::ValidatePodDisruptionBudgetUpdate(p, old));
  };
  // The eviction path trusts these counters, so a status write is checked.
  r.validate_status = [](api::PodDisruptionBudget& now, api::PodDisruptionBudget& old) {
    // In order: the metadata rules write into the new object.
    auto errs = machinery::api::validation::ValidateObjectMetaUpdate(now.ObjectMeta, old.ObjectMeta, field::NewPath("metadata"));
    return groupkind::Both(std::move(errs), validation::ValidatePodDisruptionBudgetStatus(now.Status, field::NewPath("status")));
  };
  return r;
}
}  // namespace

std::shared_ptr<const groupkind::MainStrategy<api::PodDisruptionBudget>> Strategy() {
  static const auto s = std::make_shared<const groupkind::MainStrategy<api::PodDisruptionBudget>>(Rules());
  return s;
}

std::shared_ptr<const groupkind::StatusStrategy<api::PodDisruptionBudget>> StatusStrategy() {
  static const auto s = std::make_shared<const groupkind::StatusStrategy<api::PodDisruptionBudget>>(Rules());
  return s;
}

server::storage::AttrFunc GetAttrs() {
  return server::registry::corestore::MakeAttrFunc(server::registry::corestore::AttrSpec<api::PodDisruptionBudget>{
      "given object is not a PodDisruptionBudget.", true});
}

}  // namespace unicorv::pkg::registry::policy::poddisruptionbudget
