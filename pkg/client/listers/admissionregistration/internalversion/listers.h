// The internal admissionregistration listers: one per kind over its informer's cache.
#pragma once

#include <string>

#include "client/listers/lister.h"
#include "pkg/apis/admissionregistration/types.h"

namespace unicorv::pkg::client::listers::admissionregistration::internalversion {

namespace api = ::unicorv::pkg::apis::admissionregistration;
namespace listers = ::unicorv::client::listers;

using ExternalAdmissionHookConfigurationLister = listers::Lister<api::ExternalAdmissionHookConfiguration>;
using InitializerConfigurationLister = listers::Lister<api::InitializerConfiguration>;

}  // namespace unicorv::pkg::client::listers::admissionregistration::internalversion
