// The internal extensions listers: one per kind over its informer's cache.
#pragma once

#include <string>

#include "client/listers/lister.h"
#include "pkg/apis/extensions/types.h"

namespace unicorv::pkg::client::listers::extensions::internalversion {

namespace api = ::unicorv::pkg::apis::extensions;
namespace listers = ::unicorv::client::listers;

class DaemonSetLister : public listers::NamespacedLister<api::DaemonSet> {
 public:
  using NamespacedLister::NamespacedLister;
  listers::NamespaceLister<api::DaemonSet> DaemonSets(std::string ns) const { return ByNamespace(std::move(ns)); }
};
class DeploymentLister : public listers::NamespacedLister<api::Deployment> {
 public:
  using NamespacedLister::NamespacedLister;
  listers::NamespaceLister<api::Deployment> Deployments(std::string ns) const { return ByNamespace(std::move(ns)); }
};
class IngressLister : public listers::NamespacedLister<api::Ingress> {
 public:
  using NamespacedLister::NamespacedLister;
  listers::NamespaceLister<api::Ingress> Ingresses(std::string ns) const { return ByNamespace(std::move(ns)); }
};
using PodSecurityPolicyLister = listers::Lister<api::PodSecurityPolicy>;
class ReplicaSetLister : public listers::NamespacedLister<api::ReplicaSet> {
 public:
  using NamespacedLister::NamespacedLister;
  listers::NamespaceLister<api::ReplicaSet> ReplicaSets(std::string ns) const { return ByNamespace(std::move(ns)); }
};
using ThirdPartyResourceLister = listers::Lister<api::ThirdPartyResource>;

}  // namespace unicorv::pkg::client::listers::extensions::internalversion
