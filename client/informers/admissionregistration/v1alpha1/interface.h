// The admissionregistration/v1alpha1 informers: one shared informer and lister per kind.
#pragma once

#include "client/informers/typed_informer.h"
#include "client/listers/admissionregistration/v1alpha1/listers.h"

namespace unicorv::client::informers::admissionregistration::v1alpha1 {

namespace api = ::unicorv::pkg::apis::admissionregistration;
namespace listers = ::unicorv::client::listers::admissionregistration::v1alpha1;

using ExternalAdmissionHookConfigurationInformer = TypedInformer<api::ExternalAdmissionHookConfiguration, listers::ExternalAdmissionHookConfigurationLister>;
using InitializerConfigurationInformer = TypedInformer<api::InitializerConfiguration, listers::InitializerConfigurationLister>;

// The object types come from the unversioned admissionregistration package, while the listers, the
// clientset calls and the group name come from v1alpha1. A new kind needs all of these to agree.
class Interface : public VersionAccessor<> {
 public:
  using VersionAccessor::VersionAccessor;
  // Returns a new accessor by value on each call, made from the inherited f_, a creator function
  // and the group with a lowercase resource name.
  ExternalAdmissionHookConfigurationInformer ExternalAdmissionHookConfigurations() const {
    return {f_, NewInformer<api::ExternalAdmissionHookConfiguration>([](const corvane::Clientset& cs) { return cs.AdmissionregistrationV1alpha1()->ExternalAdmissionHookConfigurations(); }),
            {::unicorv::pkg::apis::admissionregistration::v1alpha1::SchemeGroupVersion().Group, "externaladmissionhookconfiguration"}};
  }
  InitializerConfigurationInformer InitializerConfigurations() const {
    // The lambda captures nothing and takes the clientset as its argument, so calling this method
    // does not itself pick a clientset.
    return {f_, NewInformer<api::InitializerConfiguration>([](const corvane::Clientset& cs) { return cs.AdmissionregistrationV1alpha1()->InitializerConfigurations(); }),
            {::unicorv::pkg::apis::admissionregistration::v1alpha1::SchemeGroupVersion().Group, "initializerconfiguration"}};
  }
};

}  // namespace unicorv::client::informers::admissionregistration::v1alpha1
