// The networking/v1 group client and the typed clients of its resources.
#pragma once

#include <memory>
#include <string>

#include "client/corvane/typed/resource_client.h"
#include "pkg/apis/networking/types.h"
#include "pkg/apis/networking/v1/register.h"

namespace unicorv::client::corvane::typed::networking::v1 {

namespace api = ::unicorv::pkg::apis::networking;

using NetworkPolicyInterface = ResourceClient<api::NetworkPolicy, api::NetworkPolicyList>;

// The accessor binds a client to a namespace and returns it by value.
class NetworkingV1Client : public GroupClient {
 public:
  using GroupClient::GroupClient;
  // A failure to build the REST client is returned as it is, before any group client exists. On
  // success c is moved in, so the new object takes it over.
  static base::Result<std::shared_ptr<NetworkingV1Client>> NewForConfig(const rest::Config& config) {
    UNICORV_ASSIGN_OR_RETURN(auto c, NewGroupRESTClient(config, ::unicorv::pkg::apis::networking::v1::SchemeGroupVersion()));
    return std::make_shared<NetworkingV1Client>(std::move(c));
  }
  // The namespace is fixed here for all calls made through the returned client.
  NetworkPolicyInterface NetworkPolicies(std::string ns) const { return Namespaced<NetworkPolicyInterface>("networkpolicies", std::move(ns)); }
};

}  // namespace unicorv::client::corvane::typed::networking::v1
