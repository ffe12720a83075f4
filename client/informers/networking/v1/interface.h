// The networking/v1 informers: one shared informer and lister per kind.
#pragma once

#include "client/informers/typed_informer.h"
#include "client/listers/networking/v1/listers.h"

namespace unicorv::client::informers::networking::v1 {

namespace api = ::unicorv::pkg::apis::networking;
namespace listers = ::unicorv::client::listers::networking::v1;

using NetworkPolicyInformer = TypedInformer<api::NetworkPolicy, listers::NetworkPolicyLister>;

class Interface : public VersionAccessor<> {
 public:
  using VersionAccessor::VersionAccessor;
  NetworkPolicyInformer NetworkPolicies() const {
    return {f_, NewInformer<api::NetworkPolicy>([](const corvane::Clientset& cs) { return cs.NetworkingV1()->NetworkPolicies(""); }),
            {::unicorv::pkg::apis::networking::v1::SchemeGroupVersion().Group, "networkpolicy"}};
  }
};

}  // namespace unicorv::client::informers::networking::v1
