/*
 * Holds the checks run on new and changed quotas and hands out the shared strategy objects.
 * Creation runs the whole-object rules, a main update adds the comparison with the old quota, and
 * a status update runs its own check alone. The quota storage takes its strategies and attribute
 * function from here.
 */
#include "pkg/registry/core/resourcequota/strategy.h"

#include <utility>

#include "pkg/api/validation/quota.h"

namespace unicorv::pkg::registry::core::resourcequota {

namespace validation = ::unicorv::pkg::api::validation;

rest::FieldErrorList ResourceQuotaStrategy::ValidateNew(const rest::Context&, api::ResourceQuota& o) const {
  return validation::ValidateResourceQuota(o);
}

rest::FieldErrorList ResourceQuotaStrategy::ValidateChange(const rest::Context&, api::ResourceQuota& o, api::ResourceQuota& old) const {
  // The create rules judge the new quota first, before the update check puts
  // the stored status back into it.
  rest::FieldErrorList errs = validation::ValidateResourceQuota(o);
  // Faults from both checks travel in one list, so one refusal can name them together.
  return corestore::Join(std::move(errs), validation::ValidateResourceQuotaUpdate(o, old));
}

rest::FieldErrorList ResourceQuotaStatusStrategy::ValidateChange(const rest::Context&, api::ResourceQuota& o, api::ResourceQuota& old) const {
  return validation::ValidateResourceQuotaStatusUpdate(o, old);
}

std::shared_ptr<const ResourceQuotaStatusStrategy> StatusStrategy() {
  // Initialised once, even under concurrent first calls; later calls share the same object.
  static const auto s = std::make_shared<const ResourceQuotaStatusStrategy>();
  return s;
}

std::shared_ptr<const ResourceQuotaStrategy> Strategy() {
  static const auto s = std::make_shared<const ResourceQuotaStrategy>();
  return s;
}

server::storage::AttrFunc GetAttrs() {
  return server::registry::corestore::MakeAttrFunc(
      server::registry::corestore::AttrSpec<api::ResourceQuota>{"not a resourcequota", true, nullptr, false});
}

}  // namespace unicorv::pkg::registry::core::resourcequota
