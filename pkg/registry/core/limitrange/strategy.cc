#include "pkg/registry/core/limitrange/strategy.h"

#include "machinery/util/uuid/uuid.h"
#include "pkg/api/validation/quota.h"

namespace unicorv::pkg::registry::core::limitrange {

namespace validation = ::unicorv::pkg::api::validation;

void LimitRangeStrategy::PrepareCreate(const rest::Context&, api::LimitRange& o) const {
  if (o.ObjectMeta.Name.empty()) o.ObjectMeta.Name = machinery::util::uuid::NewUUID();
}

rest::FieldErrorList LimitRangeStrategy::ValidateNew(const rest::Context&, api::LimitRange& o) const {
  return validation::ValidateLimitRange(o);
}

rest::FieldErrorList LimitRangeStrategy::ValidateChange(const rest::Context&, api::LimitRange& o, api::LimitRange& old) const {
  return validation::ValidateLimitRangeUpdate(o, old);
}

std::shared_ptr<const LimitRangeStrategy> Strategy() {
  static const auto s = std::make_shared<const LimitRangeStrategy>();
  return s;
}

server::storage::AttrFunc GetAttrs() {
  return server::registry::corestore::MakeAttrFunc(server::registry::corestore::AttrSpec<api::LimitRange>{
      "given object is not a limit range.", true, nullptr, true});
}

}  // namespace unicorv::pkg::registry::core::limitrange
