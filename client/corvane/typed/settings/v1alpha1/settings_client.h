// The settings/v1alpha1 group client and the typed clients of its resources.
#pragma once

#include <memory>
#include <string>

#include "client/corvane/typed/resource_client.h"
#include "pkg/apis/settings/types.h"
#include "pkg/apis/settings/v1alpha1/register.h"

namespace unicorv::client::corvane::typed::settings::v1alpha1 {

namespace api = ::unicorv::pkg::apis::settings;

using PodPresetInterface = ResourceClient<api::PodPreset, api::PodPresetList>;

class SettingsV1alpha1Client : public GroupClient {
 public:
  using GroupClient::GroupClient;
  static base::Result<std::shared_ptr<SettingsV1alpha1Client>> NewForConfig(const rest::Config& config) {
    UNICORV_ASSIGN_OR_RETURN(auto c, NewGroupRESTClient(config, ::unicorv::pkg::apis::settings::v1alpha1::SchemeGroupVersion()));
    return std::make_shared<SettingsV1alpha1Client>(std::move(c));
  }
  PodPresetInterface PodPresets(std::string ns) const { return Namespaced<PodPresetInterface>("podpresets", std::move(ns)); }
};

}  // namespace unicorv::client::corvane::typed::settings::v1alpha1
