// The extensions/v1beta1 informers: one shared informer and lister per kind.
#pragma once

#include "client/informers/typed_informer.h"
#include "client/listers/extensions/v1beta1/listers.h"

namespace unicorv::client::informers::extensions::v1beta1 {

namespace api = ::unicorv::pkg::apis::extensions::v1beta1;
namespace listers = ::unicorv::client::listers::extensions::v1beta1;

using DaemonSetInformer = TypedInformer<api::DaemonSet, listers::DaemonSetLister>;
using DeploymentInformer = TypedInformer<api::Deployment, listers::DeploymentLister>;
using IngressInformer = TypedInformer<api::Ingress, listers::IngressLister>;
using PodSecurityPolicyInformer = TypedInformer<api::PodSecurityPolicy, listers::PodSecurityPolicyLister>;
using ReplicaSetInformer = TypedInformer<api::ReplicaSet, listers::ReplicaSetLister>;
using ThirdPartyResourceInformer = TypedInformer<api::ThirdPartyResource, listers::ThirdPartyResourceLister>;

// The record types belong to this group alone, even where another group has a kind of the same
// name. Deployments() here and in apps/v1beta1 therefore lead to two informers with two caches,
// and a deployment held by one is a miss in the other.
class Interface : public VersionAccessor<> {
 public:
  using VersionAccessor::VersionAccessor;
  DaemonSetInformer DaemonSets() const {
    // The empty namespace gives the path /apis/extensions/v1beta1/daemonsets, which lists across
    // namespaces.
    return {f_, NewInformer<api::DaemonSet>([](const corvane::Clientset& cs) { return cs.ExtensionsV1beta1()->DaemonSets(""); }),
            {::unicorv::pkg::apis::extensions::v1beta1::SchemeGroupVersion().Group, "daemonset"}};
  }
  DeploymentInformer Deployments() const {
    // The group tells the two deployment listers apart in errors: this one says
    // deployment.extensions "x" not found, the other deployment.apps "x" not found.
    return {f_, NewInformer<api::Deployment>([](const corvane::Clientset& cs) { return cs.ExtensionsV1beta1()->Deployments(""); }),
            {::unicorv::pkg::apis::extensions::v1beta1::SchemeGroupVersion().Group, "deployment"}};
  }
  IngressInformer Ingresses() const {
    // The singular is spelled out because cutting an "s" from the plural would not give it:
    // ingresses has the singular ingress.
    return {f_, NewInformer<api::Ingress>([](const corvane::Clientset& cs) { return cs.ExtensionsV1beta1()->Ingresses(""); }),
            {::unicorv::pkg::apis::extensions::v1beta1::SchemeGroupVersion().Group, "ingress"}};
  }
  PodSecurityPolicyInformer PodSecurityPolicies() const {
    // Cluster-scoped, so no namespace is passed and the lister's Get takes just the name.
    return {f_, NewInformer<api::PodSecurityPolicy>([](const corvane::Clientset& cs) { return cs.ExtensionsV1beta1()->PodSecurityPolicies(); }),
            {::unicorv::pkg::apis::extensions::v1beta1::SchemeGroupVersion().Group, "podsecuritypolicy"}};
  }
  ReplicaSetInformer ReplicaSets() const {
    return {f_, NewInformer<api::ReplicaSet>([](const corvane::Clientset& cs) { return cs.ExtensionsV1beta1()->ReplicaSets(""); }),
            {::unicorv::pkg::apis::extensions::v1beta1::SchemeGroupVersion().Group, "replicaset"}};
  }
  ThirdPartyResourceInformer ThirdPartyResources() const {
    // Also cluster-scoped, unlike the daemon sets, deployments, ingresses and replica sets of this
    // group.
    return {f_, NewInformer<api::ThirdPartyResource>([](const corvane::Clientset& cs) { return cs.ExtensionsV1beta1()->ThirdPartyResources(); }),
            {::unicorv::pkg::apis::extensions::v1beta1::SchemeGroupVersion().Group, "thirdpartyresource"}};
  }
};

}  // namespace unicorv::client::informers::extensions::v1beta1
