// The networking/v1 listers: one per kind over its informer's cache.
#pragma once

#include <string>

#include "client/listers/lister.h"
#include "pkg/apis/networking/types.h"
#include "pkg/apis/networking/v1/register.h"

namespace unicorv::client::listers::networking::v1 {

namespace api = ::unicorv::pkg::apis::networking;

using NetworkPolicyNamespaceLister = ::unicorv::client::listers::NamespaceLister<api::NetworkPolicy>;
// Adds no state and inherits the base constructors, so it is built from the same arguments as
// NamespacedLister.
class NetworkPolicyLister : public NamespacedLister<api::NetworkPolicy> {
 public:
  using NamespacedLister::NamespacedLister;
  // An empty ns is not rejected here but reaches ByNamespace as it is; the by-value parameter is
  // moved on, avoiding a second copy.
  NetworkPolicyNamespaceLister NetworkPolicies(std::string ns) const { return ByNamespace(std::move(ns)); }
};

}  // namespace unicorv::client::listers::networking::v1
