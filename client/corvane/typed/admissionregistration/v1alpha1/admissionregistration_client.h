// The admissionregistration/v1alpha1 group client and the typed clients of its resources.
#pragma once

#include <memory>
#include <string>

#include "client/corvane/typed/resource_client.h"
#include "pkg/apis/admissionregistration/types.h"
#include "pkg/apis/admissionregistration/v1alpha1/register.h"

namespace unicorv::client::corvane::typed::admissionregistration::v1alpha1 {

namespace api = ::unicorv::pkg::apis::admissionregistration;

using ExternalAdmissionHookConfigurationInterface = ResourceClient<api::ExternalAdmissionHookConfiguration, api::ExternalAdmissionHookConfigurationList>;
using InitializerConfigurationInterface = ResourceClient<api::InitializerConfiguration, api::InitializerConfigurationList>;

class AdmissionregistrationV1alpha1Client : public GroupClient {
 public:
  using GroupClient::GroupClient;
  static base::Result<std::shared_ptr<AdmissionregistrationV1alpha1Client>> NewForConfig(const rest::Config& config) {
    UNICORV_ASSIGN_OR_RETURN(auto c, NewGroupRESTClient(config, ::unicorv::pkg::apis::admissionregistration::v1alpha1::SchemeGroupVersion()));
    return std::make_shared<AdmissionregistrationV1alpha1Client>(std::move(c));
  }
  ExternalAdmissionHookConfigurationInterface ExternalAdmissionHookConfigurations() const { return Cluster<ExternalAdmissionHookConfigurationInterface>("externaladmissionhookconfigurations"); }
  InitializerConfigurationInterface InitializerConfigurations() const { return Cluster<InitializerConfigurationInterface>("initializerconfigurations"); }
};

}  // namespace unicorv::client::corvane::typed::admissionregistration::v1alpha1
