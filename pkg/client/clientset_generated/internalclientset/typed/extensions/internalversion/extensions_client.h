// The internal extensions group client: requests in the group's preferred external
// version, answers decoded into internal objects.
#pragma once

#include <memory>
#include <string>

#include "client/corvane/typed/resource_client.h"
#include "pkg/apis/extensions/types.h"
#include "pkg/client/clientset_generated/internalclientset/scheme/group_version.h"
#include "pkg/client/clientset_generated/internalclientset/scheme/scheme.h"
#include "pkg/client/clientset_generated/internalclientset/typed/extensions/internalversion/expansion.h"

namespace unicorv::pkg::client::clientset_generated::internalclientset::typed::extensions::internalversion {

namespace api = ::unicorv::pkg::apis::extensions;
namespace typed = ::unicorv::client::corvane::typed;

using DaemonSetInterface = typed::ResourceClient<api::DaemonSet, api::DaemonSetList, true>;
using IngressInterface = typed::ResourceClient<api::Ingress, api::IngressList, true>;
// A network policy has no status, so no status update.
using NetworkPolicyInterface = typed::ResourceClient<api::NetworkPolicy, api::NetworkPolicyList>;
using PodSecurityPolicyInterface = typed::ResourceClient<api::PodSecurityPolicy, api::PodSecurityPolicyList>;
using ReplicaSetInterface = typed::ResourceClient<api::ReplicaSet, api::ReplicaSetList, true>;
using ThirdPartyResourceInterface = typed::ResourceClient<api::ThirdPartyResource, api::ThirdPartyResourceList>;

class ExtensionsClient : public typed::GroupClient {
 public:
  using GroupClient::GroupClient;
  static base::Result<std::shared_ptr<ExtensionsClient>> NewForConfig(const ::unicorv::client::rest::Config& config) {
    UNICORV_ASSIGN_OR_RETURN(auto c, scheme::NewGroupRESTClient(config, ::unicorv::pkg::apis::extensions::kGroupName));
    return std::make_shared<ExtensionsClient>(std::move(c), &scheme::ParameterCodec());
  }
  DaemonSetInterface DaemonSets(std::string ns) const { return Namespaced<DaemonSetInterface>("daemonsets", std::move(ns)); }
  DeploymentInterface Deployments(std::string ns) const { return Namespaced<DeploymentInterface>("deployments", std::move(ns)); }
  IngressInterface Ingresses(std::string ns) const { return Namespaced<IngressInterface>("ingresses", std::move(ns)); }
  // The extensions group's own network policies, apart from the networking
  // group's client of the same kind.
  NetworkPolicyInterface NetworkPolicies(std::string ns) const {
    return Namespaced<NetworkPolicyInterface>("networkpolicies", std::move(ns));
  }
  PodSecurityPolicyInterface PodSecurityPolicies() const { return Cluster<PodSecurityPolicyInterface>("podsecuritypolicies"); }
  ReplicaSetInterface ReplicaSets(std::string ns) const { return Namespaced<ReplicaSetInterface>("replicasets", std::move(ns)); }
  ScaleInterface Scales(std::string ns) const { return Namespaced<ScaleInterface>("scales", std::move(ns)); }
  ThirdPartyResourceInterface ThirdPartyResources() const { return Cluster<ThirdPartyResourceInterface>("thirdpartyresources"); }
};

}  // namespace unicorv::pkg::client::clientset_generated::internalclientset::typed::extensions::internalversion
