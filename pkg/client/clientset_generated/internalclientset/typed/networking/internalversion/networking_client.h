// The internal networking group client: requests in the group's preferred external
// version, answers decoded into internal objects.
#pragma once

#include <memory>
#include <string>

#include "client/corvane/typed/resource_client.h"
#include "pkg/apis/networking/types.h"
#include "pkg/client/clientset_generated/internalclientset/scheme/group_version.h"
#include "pkg/client/clientset_generated/internalclientset/scheme/scheme.h"

namespace unicorv::pkg::client::clientset_generated::internalclientset::typed::networking::internalversion {

namespace api = ::unicorv::pkg::apis::networking;
namespace typed = ::unicorv::client::corvane::typed;

using NetworkPolicyInterface = typed::ResourceClient<api::NetworkPolicy, api::NetworkPolicyList>;

class NetworkingClient : public typed::GroupClient {
 public:
  using GroupClient::GroupClient;
  static base::Result<std::shared_ptr<NetworkingClient>> NewForConfig(const ::unicorv::client::rest::Config& config) {
    UNICORV_ASSIGN_OR_RETURN(auto c, scheme::NewGroupRESTClient(config, ::unicorv::pkg::apis::networking::kGroupName));
    return std::make_shared<NetworkingClient>(std::move(c), &scheme::ParameterCodec());
  }
  NetworkPolicyInterface NetworkPolicies(std::string ns) const { return Namespaced<NetworkPolicyInterface>("networkpolicies", std::move(ns)); }
};

}  // namespace unicorv::pkg::client::clientset_generated::internalclientset::typed::networking::internalversion
