// The internal admissionregistration informers.
#pragma once

#include "client/informers/typed_informer.h"
#include "pkg/client/listers/admissionregistration/internalversion/listers.h"
#include "pkg/client/clientset_generated/internalclientset/clientset.h"

namespace unicorv::pkg::client::informers::informers_generated::internalversion::admissionregistration::internalversion {

namespace api = ::unicorv::pkg::apis::admissionregistration;
namespace listers = ::unicorv::pkg::client::listers::admissionregistration::internalversion;
namespace inf = ::unicorv::client::informers;
using CS = ::unicorv::pkg::client::clientset_generated::internalclientset::Clientset;

using ExternalAdmissionHookConfigurationInformer = inf::TypedInformer<api::ExternalAdmissionHookConfiguration, listers::ExternalAdmissionHookConfigurationLister, CS>;
using InitializerConfigurationInformer = inf::TypedInformer<api::InitializerConfiguration, listers::InitializerConfigurationLister, CS>;

class Interface {
 public:
  explicit Interface(inf::internalinterfaces::SharedInformerFactoryFor<CS>* f) : f_(f) {}
  ExternalAdmissionHookConfigurationInformer ExternalAdmissionHookConfigurations() const {
    return {f_, inf::NewInformer<api::ExternalAdmissionHookConfiguration, CS>([](const CS& cs) { return cs.Admissionregistration()->ExternalAdmissionHookConfigurations(); }),
            {::unicorv::pkg::apis::admissionregistration::kGroupName, "externaladmissionhookconfiguration"}};
  }
  InitializerConfigurationInformer InitializerConfigurations() const {
    return {f_, inf::NewInformer<api::InitializerConfiguration, CS>([](const CS& cs) { return cs.Admissionregistration()->InitializerConfigurations(); }),
            {::unicorv::pkg::apis::admissionregistration::kGroupName, "initializerconfiguration"}};
  }

 private:
  inf::internalinterfaces::SharedInformerFactoryFor<CS>* f_;
};

}  // namespace unicorv::pkg::client::informers::informers_generated::internalversion::admissionregistration::internalversion
