// The internal extensions informers.
#pragma once

#include "client/informers/typed_informer.h"
#include "pkg/client/listers/extensions/internalversion/listers.h"
#include "pkg/client/clientset_generated/internalclientset/clientset.h"

namespace unicorv::pkg::client::informers::informers_generated::internalversion::extensions::internalversion {

namespace api = ::unicorv::pkg::apis::extensions;
namespace listers = ::unicorv::pkg::client::listers::extensions::internalversion;
namespace inf = ::unicorv::client::informers;
using CS = ::unicorv::pkg::client::clientset_generated::internalclientset::Clientset;

using DaemonSetInformer = inf::TypedInformer<api::DaemonSet, listers::DaemonSetLister, CS>;
using DeploymentInformer = inf::TypedInformer<api::Deployment, listers::DeploymentLister, CS>;
using IngressInformer = inf::TypedInformer<api::Ingress, listers::IngressLister, CS>;
using NetworkPolicyInformer = inf::TypedInformer<api::NetworkPolicy, listers::NetworkPolicyLister, CS>;
using PodSecurityPolicyInformer = inf::TypedInformer<api::PodSecurityPolicy, listers::PodSecurityPolicyLister, CS>;
using ReplicaSetInformer = inf::TypedInformer<api::ReplicaSet, listers::ReplicaSetLister, CS>;
using ThirdPartyResourceInformer = inf::TypedInformer<api::ThirdPartyResource, listers::ThirdPartyResourceLister, CS>;

class Interface {
 public:
  explicit Interface(inf::internalinterfaces::SharedInformerFactoryFor<CS>* f) : f_(f) {}
  DaemonSetInformer DaemonSets() const {
    return {f_, inf::NewInformer<api::DaemonSet, CS>([](const CS& cs) { return cs.Extensions()->DaemonSets(""); }),
            {::unicorv::pkg::apis::extensions::kGroupName, "daemonset"}};
  }
  DeploymentInformer Deployments() const {
    return {f_, inf::NewInformer<api::Deployment, CS>([](const CS& cs) { return cs.Extensions()->Deployments(""); }),
            {::unicorv::pkg::apis::extensions::kGroupName, "deployment"}};
  }
  IngressInformer Ingresses() const {
    return {f_, inf::NewInformer<api::Ingress, CS>([](const CS& cs) { return cs.Extensions()->Ingresses(""); }),
            {::unicorv::pkg::apis::extensions::kGroupName, "ingress"}};
  }
  NetworkPolicyInformer NetworkPolicies() const {
    return {f_, inf::NewInformer<api::NetworkPolicy, CS>([](const CS& cs) { return cs.Extensions()->NetworkPolicies(""); }),
            {::unicorv::pkg::apis::extensions::kGroupName, "networkpolicy"}};
  }
  PodSecurityPolicyInformer PodSecurityPolicies() const {
    return {f_, inf::NewInformer<api::PodSecurityPolicy, CS>([](const CS& cs) { return cs.Extensions()->PodSecurityPolicies(); }),
            {::unicorv::pkg::apis::extensions::kGroupName, "podsecuritypolicy"}};
  }
  ReplicaSetInformer ReplicaSets() const {
    return {f_, inf::NewInformer<api::ReplicaSet, CS>([](const CS& cs) { return cs.Extensions()->ReplicaSets(""); }),
            {::unicorv::pkg::apis::extensions::kGroupName, "replicaset"}};
  }
  ThirdPartyResourceInformer ThirdPartyResources() const {
    return {f_, inf::NewInformer<api::ThirdPartyResource, CS>([](const CS& cs) { return cs.Extensions()->ThirdPartyResources(); }),
            {::unicorv::pkg::apis::extensions::kGroupName, "thirdpartyresource"}};
  }

 private:
  inf::internalinterfaces::SharedInformerFactoryFor<CS>* f_;
};

}  // namespace unicorv::pkg::client::informers::informers_generated::internalversion::extensions::internalversion
