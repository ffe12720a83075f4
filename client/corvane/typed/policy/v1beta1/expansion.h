// Evictions: posted to the eviction subresource of the core group's pods,
// in the eviction's own namespace; the namespace the client was made for
// plays no part.
#pragma once

#include "client/corvane/typed/resource_client.h"
#include "pkg/apis/policy/types.h"

namespace unicorv::client::corvane::typed::policy::v1beta1 {

class EvictionInterface : public ResourceClientBase {
 public:
  using ResourceClientBase::ResourceClientBase;
  Error Evict(const ::unicorv::pkg::apis::policy::Eviction& eviction) const {
    rest::Request r = client_->Post();
    r.AbsPath({"/api/v1"}).Namespace(eviction.ObjectMeta.Namespace).Resource("pods");
    r.Name(eviction.ObjectMeta.Name).SubResource({"eviction"}).Body(machinery::runtime::MakeObject(eviction));
    return r.Do().error();
  }
};

#define POLICY_V1BETA1_EXPANSION_ACCESSORS \
  EvictionInterface Evictions(std::string ns) const { return Namespaced<EvictionInterface>("pods", std::move(ns)); }

}  // namespace unicorv::client::corvane::typed::policy::v1beta1
