// ExternalAdmissionHookConfigurations: cluster-scoped, generation 1 on create and raised when
// the externaladmissionhooks list changes, and updates that must name the version they read.
#pragma once

#include <memory>

#include "pkg/apis/admissionregistration/types.h"
#include "pkg/registry/groupkind/strategy.h"
#include "server/registry/corestore/attrs.h"

namespace unicorv::pkg::registry::admissionregistration::externaladmissionhookconfiguration {

namespace groupkind = ::unicorv::pkg::registry::groupkind;
namespace api = ::unicorv::pkg::apis::admissionregistration;

std::shared_ptr<const groupkind::PlainStrategy<api::ExternalAdmissionHookConfiguration>> Strategy();
server::storage::AttrFunc GetAttrs();

}  // namespace unicorv::pkg::registry::admissionregistration::externaladmissionhookconfiguration
