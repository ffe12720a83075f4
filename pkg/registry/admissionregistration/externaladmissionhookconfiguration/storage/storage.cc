/*
 * Builds the store for external admission hook configurations by describing the kind and handing
 * that description to the generic group store.
 */
#include "pkg/registry/admissionregistration/externaladmissionhookconfiguration/storage/storage.h"

#include "pkg/registry/admissionregistration/externaladmissionhookconfiguration/strategy.h"

namespace unicorv::pkg::registry::admissionregistration::externaladmissionhookconfiguration::storage {

base::Result<std::shared_ptr<groupkind::REST>> NewREST(groupkind::Getter getter) {
  namespace k = ::unicorv::pkg::registry::admissionregistration::externaladmissionhookconfiguration;
  // The strategy and the attribute function are the parts specific to this kind; the generic store
  // gets its group and resource names from here too.
  auto kind = groupkind::KindOf<k::api::ExternalAdmissionHookConfiguration, k::api::ExternalAdmissionHookConfigurationList>(k::api::kGroupName, "externaladmissionhookconfigurations", k::Strategy(), k::GetAttrs());
  // The getter is moved into the store and must not be used afterwards.
  return groupkind::NewREST<k::api::ExternalAdmissionHookConfiguration, k::api::ExternalAdmissionHookConfigurationList>(std::move(getter), kind);
}

}  // namespace unicorv::pkg::registry::admissionregistration::externaladmissionhookconfiguration::storage
