/*
 * Joins the kind's strategy, attribute reader and resource name into one description and has the
 * generic layer build the storage from it. No behaviour is decided here: the rules come from
 * Strategy(), and a failed build reaches the caller through the Result.
 */
#include "pkg/registry/admissionregistration/initializerconfiguration/storage/storage.h"

#include "pkg/registry/admissionregistration/initializerconfiguration/strategy.h"

namespace unicorv::pkg::registry::admissionregistration::initializerconfiguration::storage {

base::Result<std::shared_ptr<groupkind::REST>> NewREST(groupkind::Getter getter) {
  namespace k = ::unicorv::pkg::registry::admissionregistration::initializerconfiguration;
  auto kind = groupkind::KindOf<k::api::InitializerConfiguration, k::api::InitializerConfigurationList>(k::api::kGroupName, "initializerconfigurations", k::Strategy(), k::GetAttrs());
  return groupkind::NewREST<k::api::InitializerConfiguration, k::api::InitializerConfigurationList>(std::move(getter), kind);
}

}  // namespace unicorv::pkg::registry::admissionregistration::initializerconfiguration::storage
