// The admissionregistration/v1alpha1 listers: one per kind over its informer's cache.
#pragma once

#include <string>

#include "client/listers/lister.h"
#include "pkg/apis/admissionregistration/types.h"
#include "pkg/apis/admissionregistration/v1alpha1/register.h"

namespace unicorv::client::listers::admissionregistration::v1alpha1 {

namespace api = ::unicorv::pkg::apis::admissionregistration;

using ExternalAdmissionHookConfigurationLister = Lister<api::ExternalAdmissionHookConfiguration>;
using InitializerConfigurationLister = Lister<api::InitializerConfiguration>;

}  // namespace unicorv::client::listers::admissionregistration::v1alpha1
