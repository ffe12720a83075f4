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

class Interface {
 public:
  explicit Interface(inf::internalinterfaces::SharedInformerFactoryFor<CS>* f) : f_(f) {}
  inf::TypedInformer<api::DaemonSet, listers::DaemonSetLister, CS> DaemonSets() const {
    return {f_, inf::NewInformer<api::DaemonSet, CS>([](const CS& cs) { return cs.Extensions()->DaemonSets(""); }),
            {::unicorv::pkg::apis::extensions::kGroupName, "daemonset"}};
  }
  inf::TypedInformer<api::Deployment, listers::DeploymentLister, CS> Deployments() const {
    return {f_, inf::NewInformer<api::Deployment, CS>([](const CS& cs) { return cs.Extensions()->Deployments(""); }),
            {::unicorv::pkg::apis::extensions::kGroupName, "deployment"}};
  }
  inf::TypedInformer<api::Ingress, listers::IngressLister, CS> Ingresses() const {
    return {f_, inf::NewInformer<api::Ingress, CS>([](const CS& cs) { return cs.Extensions()->Ingresses(""); }),
            {::unicorv::pkg::apis::extensions::kGroupName, "ingress"}};
  }
  inf::TypedInformer<api::NetworkPolicy, listers::NetworkPolicyLister, CS> NetworkPolicies() const {
    return {f_, inf::NewInformer<api::NetworkPolicy, CS>([](const CS& cs) { return cs.Extensions()->NetworkPolicies(""); }),
            {::unicorv::pkg::apis::extensions::kGroupName, "networkpolicy"}};
  }
  inf::TypedInformer<api::PodSecurityPolicy, listers::PodSecurityPolicyLister, CS> PodSecurityPolicies() const {
    return {f_, inf::NewInformer<api::PodSecurityPolicy, CS>([](const CS& cs) { return cs.Extensions()->PodSecurityPolicies(); }),
            {::unicorv::pkg::apis::extensions::kGroupName, "podsecuritypolicy"}};
  }
  inf::TypedInformer<api::ReplicaSet, listers::ReplicaSetLister, CS> ReplicaSets() const {
    return {f_, inf::NewInformer<api::ReplicaSet, CS>([](const CS& cs) { return cs.Extensions()->ReplicaSets(""); }),
            {::unicorv::pkg::apis::extensions::kGroupName, "replicaset"}};
  }
  inf::TypedInformer<api::ThirdPartyResource, listers::ThirdPartyResourceLister, CS> ThirdPartyResources() const {
    return {f_, inf::NewInformer<api::ThirdPartyResource, CS>([](const CS& cs) { return cs.Extensions()->ThirdPartyResources(); }),
            {::unicorv::pkg::apis::extensions::kGroupName, "thirdpartyresource"}};
  }

 private:
  inf::internalinterfaces::SharedInformerFactoryFor<CS>* f_;
};

}  // namespace unicorv::pkg::client::informers::informers_generated::internalversion::extensions::internalversion
