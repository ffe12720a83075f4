/*
 * Registers the v1alpha1 kinds and the functions that default them. AddToScheme runs the shared
 * builder, which adds the types first and the defaulting functions second. Defaulting itself works
 * in place on an object: the list functions hand each item to the single-object function, which
 * fills in missing failure policies.
 */
#include "pkg/apis/admissionregistration/v1alpha1/register.h"

#include "machinery/apis/meta/v1/register.h"

namespace unicorv::pkg::apis::admissionregistration::v1alpha1 {

namespace runtime = machinery::runtime;

void SetObjectDefaults_ExternalAdmissionHookConfiguration(ExternalAdmissionHookConfiguration* obj) {
  for (auto& hook : obj->ExternalAdmissionHooks) {
    if (!hook.FailurePolicy) hook.FailurePolicy = kIgnore;
  }
}
void SetObjectDefaults_ExternalAdmissionHookConfigurationList(ExternalAdmissionHookConfigurationList* obj) {
  // Going through the single-object function keeps a list item and a lone object defaulted alike.
  for (auto& item : obj->Items) SetObjectDefaults_ExternalAdmissionHookConfiguration(&item);
}
void SetObjectDefaults_InitializerConfiguration(InitializerConfiguration* obj) {
  for (auto& init : obj->Initializers) {
    if (!init.FailurePolicy) init.FailurePolicy = kIgnore;
  }
}
void SetObjectDefaults_InitializerConfigurationList(InitializerConfigurationList* obj) {
  for (auto& item : obj->Items) SetObjectDefaults_InitializerConfiguration(&item);
}

// Each call binds a function to one type, so the list kinds need entries of their own besides
// those of their items.
base::Status RegisterDefaults(runtime::Scheme* s) {
  s->AddTypeDefaultingFunc<ExternalAdmissionHookConfiguration>(SetObjectDefaults_ExternalAdmissionHookConfiguration);
  s->AddTypeDefaultingFunc<ExternalAdmissionHookConfigurationList>(
      SetObjectDefaults_ExternalAdmissionHookConfigurationList);
  s->AddTypeDefaultingFunc<InitializerConfiguration>(SetObjectDefaults_InitializerConfiguration);
  s->AddTypeDefaultingFunc<InitializerConfigurationList>(SetObjectDefaults_InitializerConfigurationList);
  return base::OkStatus();
}

base::Status addDefaultingFuncs(runtime::Scheme* scheme) { return RegisterDefaults(scheme); }

base::Status AddKnownTypes(runtime::Scheme* scheme) {
  // These are the internal records registered a second time under v1alpha1, so a field change in
  // them changes this version as well.
  scheme->AddKnownTypes<InitializerConfiguration, InitializerConfigurationList, ExternalAdmissionHookConfiguration,
                        ExternalAdmissionHookConfigurationList>(SchemeGroupVersion());
  // The internal registration has no such step; here the common meta v1 types are added for this
  // group version too.
  machinery::apis::meta::v1::AddToGroupVersion(scheme, SchemeGroupVersion());
  return base::OkStatus();
}

runtime::SchemeBuilder& SchemeBuilder() {
  static auto* b = new runtime::SchemeBuilder({AddKnownTypes, addDefaultingFuncs});
  return *b;
}

base::Status AddToScheme(runtime::Scheme* scheme) { return SchemeBuilder().AddToScheme(scheme); }

}  // namespace unicorv::pkg::apis::admissionregistration::v1alpha1
