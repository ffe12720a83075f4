// The internal networking informers.
#pragma once

#include "client/informers/typed_informer.h"
#include "pkg/client/listers/networking/internalversion/listers.h"
#include "pkg/client/clientset_generated/internalclientset/clientset.h"

namespace unicorv::pkg::client::informers::informers_generated::internalversion::networking::internalversion {

namespace api = ::unicorv::pkg::apis::networking;
namespace listers = ::unicorv::pkg::client::listers::networking::internalversion;
namespace inf = ::unicorv::client::informers;
using CS = ::unicorv::pkg::client::clientset_generated::internalclientset::Clientset;

using NetworkPolicyInformer = inf::TypedInformer<api::NetworkPolicy, listers::NetworkPolicyLister, CS>;

// Ties the networking policy kind to the shared factory it was given. The factory pointer is its
// only state, so a copy hands out the same informers as the original.
class Interface {
 public:
  explicit Interface(inf::internalinterfaces::SharedInformerFactoryFor<CS>* f) : f_(f) {}
  NetworkPolicyInformer NetworkPolicies() const {
    // The lambda captures nothing and gets its clientset as an argument, so the list source does
    // not depend on this object. The kind string is not checked against the template type; change
    // both together.
    return {f_, inf::NewInformer<api::NetworkPolicy, CS>([](const CS& cs) { return cs.Networking()->NetworkPolicies(""); }),
            {::unicorv::pkg::apis::networking::kGroupName, "networkpolicy"}};
  }

 private:
  // Borrowed: nothing here deletes it, and it is passed on to the informer handed out.
  inf::internalinterfaces::SharedInformerFactoryFor<CS>* f_;
};

}  // namespace unicorv::pkg::client::informers::informers_generated::internalversion::networking::internalversion
