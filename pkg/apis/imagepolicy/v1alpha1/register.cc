/*
 * Registers ImageReview and the common meta types under v1alpha1, through a builder of its own.
 */
#include "pkg/apis/imagepolicy/v1alpha1/register.h"

#include "machinery/apis/meta/v1/register.h"

namespace unicorv::pkg::apis::imagepolicy::v1alpha1 {

namespace runtime = machinery::runtime;

base::Status AddKnownTypes(runtime::Scheme* scheme) {
  // ImageReview is found in the enclosing namespace, so the same C++ type stands for both the
  // internal and the v1alpha1 version.
  scheme->AddKnownTypes<ImageReview>(SchemeGroupVersion());
  machinery::apis::meta::v1::AddToGroupVersion(scheme, SchemeGroupVersion());
  return base::OkStatus();
}

base::Status RegisterDefaults(runtime::Scheme*) { return base::OkStatus(); }

runtime::SchemeBuilder& SchemeBuilder() {
  static auto* b = new runtime::SchemeBuilder({AddKnownTypes, RegisterDefaults});
  return *b;
}

base::Status AddToScheme(runtime::Scheme* scheme) { return SchemeBuilder().AddToScheme(scheme); }

}  // namespace unicorv::pkg::apis::imagepolicy::v1alpha1
