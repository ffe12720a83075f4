// The internal networking listers: one per kind over its informer's cache.
#pragma once

#include <string>

#include "client/listers/lister.h"
#include "pkg/apis/networking/types.h"

namespace unicorv::pkg::client::listers::networking::internalversion {

namespace api = ::unicorv::pkg::apis::networking;
namespace listers = ::unicorv::client::listers;

using NetworkPolicyNamespaceLister = listers::NamespaceLister<api::NetworkPolicy>;
// The informer in the networking interface.h names this class as its lister type, so renaming it
// breaks that alias. It is distinct from the extensions lister of the same name.
class NetworkPolicyLister : public listers::NamespacedLister<api::NetworkPolicy> {
 public:
  using NamespacedLister::NamespacedLister;
  // Moves its own copy of the namespace into the base call.
  NetworkPolicyNamespaceLister NetworkPolicies(std::string ns) const { return ByNamespace(std::move(ns)); }
};

}  // namespace unicorv::pkg::client::listers::networking::internalversion
