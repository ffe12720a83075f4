// The internal admissionregistration group client: requests in the group's preferred external
// version, answers decoded into internal objects.
#pragma once

#include <memory>
#include <string>

#include "client/corvane/typed/resource_client.h"
#include "pkg/apis/admissionregistration/types.h"
#include "pkg/client/clientset_generated/internalclientset/scheme/group_version.h"
#include "pkg/client/clientset_generated/internalclientset/scheme/scheme.h"

namespace unicorv::pkg::client::clientset_generated::internalclientset::typed::admissionregistration::internalversion {

namespace api = ::unicorv::pkg::apis::admissionregistration;
namespace typed = ::unicorv::client::corvane::typed;

using ExternalAdmissionHookConfigurationInterface = typed::ResourceClient<api::ExternalAdmissionHookConfiguration, api::ExternalAdmissionHookConfigurationList>;
using InitializerConfigurationInterface = typed::ResourceClient<api::InitializerConfiguration, api::InitializerConfigurationList>;

class AdmissionregistrationClient : public typed::GroupClient {
 public:
  using GroupClient::GroupClient;
  static base::Result<std::shared_ptr<AdmissionregistrationClient>> NewForConfig(const ::unicorv::client::rest::Config& config) {
    UNICORV_ASSIGN_OR_RETURN(auto c, scheme::NewGroupRESTClient(config, ::unicorv::pkg::apis::admissionregistration::kGroupName));
    return std::make_shared<AdmissionregistrationClient>(std::move(c), &scheme::ParameterCodec());
  }
  ExternalAdmissionHookConfigurationInterface ExternalAdmissionHookConfigurations() const { return Cluster<ExternalAdmissionHookConfigurationInterface>("externaladmissionhookconfigurations"); }
  InitializerConfigurationInterface InitializerConfigurations() const { return Cluster<InitializerConfigurationInterface>("initializerconfigurations"); }
};

}  // namespace unicorv::pkg::client::clientset_generated::internalclientset::typed::admissionregistration::internalversion
