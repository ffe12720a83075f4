// The extensions/v1beta1 listers: one per kind over its informer's cache.
#pragma once

#include <string>

#include "client/listers/lister.h"
#include "pkg/apis/extensions/v1beta1/types.h"
#include "pkg/apis/extensions/v1beta1/register.h"
#include "client/listers/extensions/v1beta1/expansion.h"

namespace unicorv::client::listers::extensions::v1beta1 {

namespace api = ::unicorv::pkg::apis::extensions::v1beta1;

using IngressNamespaceLister = ::unicorv::client::listers::NamespaceLister<api::Ingress>;
class IngressLister : public NamespacedLister<api::Ingress> {
 public:
  using NamespacedLister::NamespacedLister;
  IngressNamespaceLister Ingresses(std::string ns) const { return ByNamespace(std::move(ns)); }
};
using PodSecurityPolicyLister = Lister<api::PodSecurityPolicy>;
using ThirdPartyResourceLister = Lister<api::ThirdPartyResource>;

}  // namespace unicorv::client::listers::extensions::v1beta1
