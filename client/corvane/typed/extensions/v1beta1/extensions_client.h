// The extensions/v1beta1 group client and the typed clients of its resources.
#pragma once

#include <memory>
#include <string>

#include "client/corvane/typed/resource_client.h"
#include "pkg/apis/extensions/v1beta1/types.h"
#include "pkg/apis/extensions/v1beta1/register.h"
#include "client/corvane/typed/extensions/v1beta1/expansion.h"

namespace unicorv::client::corvane::typed::extensions::v1beta1 {

namespace api = ::unicorv::pkg::apis::extensions::v1beta1;

using DaemonSetInterface = ResourceClient<api::DaemonSet, api::DaemonSetList, true>;
using IngressInterface = ResourceClient<api::Ingress, api::IngressList, true>;
using PodSecurityPolicyInterface = ResourceClient<api::PodSecurityPolicy, api::PodSecurityPolicyList>;
using ReplicaSetInterface = ResourceClient<api::ReplicaSet, api::ReplicaSetList, true>;
using ThirdPartyResourceInterface = ResourceClient<api::ThirdPartyResource, api::ThirdPartyResourceList>;

// Accessors return typed clients by value, bound to a namespace or, for cluster resources, to
// none.
class ExtensionsV1beta1Client : public GroupClient {
 public:
  using GroupClient::GroupClient;
  // The REST client is built for this group's version first. If that fails, the macro returns its
  // error at once and no group client is made; otherwise ownership of c moves into the new object.
  static base::Result<std::shared_ptr<ExtensionsV1beta1Client>> NewForConfig(const rest::Config& config) {
    UNICORV_ASSIGN_OR_RETURN(auto c, NewGroupRESTClient(config, ::unicorv::pkg::apis::extensions::v1beta1::SchemeGroupVersion()));
    return std::make_shared<ExtensionsV1beta1Client>(std::move(c));
  }
  DaemonSetInterface DaemonSets(std::string ns) const { return Namespaced<DaemonSetInterface>("daemonsets", std::move(ns)); }
  // Returns the hand-written class, which has the ordinary verbs plus Rollback.
  DeploymentInterface Deployments(std::string ns) const { return Namespaced<DeploymentInterface>("deployments", std::move(ns)); }
  IngressInterface Ingresses(std::string ns) const { return Namespaced<IngressInterface>("ingresses", std::move(ns)); }
  // Policies are addressed without a namespace, so no ns is taken.
  PodSecurityPolicyInterface PodSecurityPolicies() const { return Cluster<PodSecurityPolicyInterface>("podsecuritypolicies"); }
  ReplicaSetInterface ReplicaSets(std::string ns) const { return Namespaced<ReplicaSetInterface>("replicasets", std::move(ns)); }
  ThirdPartyResourceInterface ThirdPartyResources() const { return Cluster<ThirdPartyResourceInterface>("thirdpartyresources"); }
  // Adds Scales(ns). Its "scales" is not the path used by Get and Update: they derive the resource
  // from the kind on each call and append the scale subresource.
  EXTENSIONS_V1BETA1_EXPANSION_ACCESSORS
#undef EXTENSIONS_V1BETA1_EXPANSION_ACCESSORS
};

}  // namespace unicorv::client::corvane::typed::extensions::v1beta1
