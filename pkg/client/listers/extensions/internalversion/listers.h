// The internal extensions listers: one per kind over its informer's cache.
#pragma once

#include <string>

#include "client/listers/lister.h"
#include "pkg/apis/extensions/types.h"
#include "pkg/client/listers/extensions/internalversion/expansion.h"

namespace unicorv::pkg::client::listers::extensions::internalversion {

namespace api = ::unicorv::pkg::apis::extensions;
namespace listers = ::unicorv::client::listers;

using IngressNamespaceLister = listers::NamespaceLister<api::Ingress>;
// Ingresses use the generic lister. Daemon sets, deployments and replica sets of this group come
// from expansion.h instead, since theirs have lookups.
class IngressLister : public listers::NamespacedLister<api::Ingress> {
 public:
  using NamespacedLister::NamespacedLister;
  IngressNamespaceLister Ingresses(std::string ns) const { return ByNamespace(std::move(ns)); }
};
using NetworkPolicyNamespaceLister = listers::NamespaceLister<api::NetworkPolicy>;
// Lists the extensions version of the kind. The networking group has a class of the same name over
// a different object type, so the enclosing namespace decides which one is meant.
class NetworkPolicyLister : public listers::NamespacedLister<api::NetworkPolicy> {
 public:
  using NamespacedLister::NamespacedLister;
  // Yields listers for api::NetworkPolicy as aliased in this header, that is, the extensions type.
  NetworkPolicyNamespaceLister NetworkPolicies(std::string ns) const { return ByNamespace(std::move(ns)); }
};
using PodSecurityPolicyLister = listers::Lister<api::PodSecurityPolicy>;
using ThirdPartyResourceLister = listers::Lister<api::ThirdPartyResource>;

}  // namespace unicorv::pkg::client::listers::extensions::internalversion
