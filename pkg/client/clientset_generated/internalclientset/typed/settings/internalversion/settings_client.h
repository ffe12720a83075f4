// The internal settings group client: requests in the group's preferred external
// version, answers decoded into internal objects.
#pragma once

#include <memory>
#include <string>

#include "client/corvane/typed/resource_client.h"
#include "pkg/apis/settings/types.h"
#include "pkg/client/clientset_generated/internalclientset/scheme/group_version.h"
#include "pkg/client/clientset_generated/internalclientset/scheme/scheme.h"

namespace unicorv::pkg::client::clientset_generated::internalclientset::typed::settings::internalversion {

namespace api = ::unicorv::pkg::apis::settings;
namespace typed = ::unicorv::client::corvane::typed;

using PodPresetInterface = typed::ResourceClient<api::PodPreset, api::PodPresetList>;

class SettingsClient : public typed::GroupClient {
 public:
  using GroupClient::GroupClient;
  static base::Result<std::shared_ptr<SettingsClient>> NewForConfig(const ::unicorv::client::rest::Config& config) {
    UNICORV_ASSIGN_OR_RETURN(auto c, scheme::NewGroupRESTClient(config, ::unicorv::pkg::apis::settings::kGroupName));
    return std::make_shared<SettingsClient>(std::move(c), &scheme::ParameterCodec());
  }
  PodPresetInterface PodPresets(std::string ns) const { return Namespaced<PodPresetInterface>("podpresets", std::move(ns)); }
};

}  // namespace unicorv::pkg::client::clientset_generated::internalclientset::typed::settings::internalversion
