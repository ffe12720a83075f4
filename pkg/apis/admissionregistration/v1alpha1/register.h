// Registration of the admission registration v1alpha1 kinds (the internal
// records serve this version) and their defaults.
#pragma once

#include "machinery/runtime/scheme.h"
#include "pkg/apis/admissionregistration/types.h"

namespace unicorv::pkg::apis::admissionregistration::v1alpha1 {

inline machinery::runtime::GroupVersion SchemeGroupVersion() {
  return machinery::runtime::GroupVersion(kGroupName, "v1alpha1");
}

// Every entry without a failure policy gets "Ignore"; a present policy,
// empty included, stays.
void SetObjectDefaults_ExternalAdmissionHookConfiguration(ExternalAdmissionHookConfiguration* obj);
void SetObjectDefaults_ExternalAdmissionHookConfigurationList(ExternalAdmissionHookConfigurationList* obj);
void SetObjectDefaults_InitializerConfiguration(InitializerConfiguration* obj);
void SetObjectDefaults_InitializerConfigurationList(InitializerConfigurationList* obj);
base::Status RegisterDefaults(machinery::runtime::Scheme* scheme);
// The scheme builder's defaulting step: RegisterDefaults.
base::Status addDefaultingFuncs(machinery::runtime::Scheme* scheme);

base::Status AddKnownTypes(machinery::runtime::Scheme* scheme);
// In order: AddKnownTypes, addDefaultingFuncs.
machinery::runtime::SchemeBuilder& SchemeBuilder();
base::Status AddToScheme(machinery::runtime::Scheme* scheme);

}  // namespace unicorv::pkg::apis::admissionregistration::v1alpha1
