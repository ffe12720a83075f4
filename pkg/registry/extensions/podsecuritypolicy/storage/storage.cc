/*
 * Opens the store for pod security policies by describing the kind and handing that description,
 * with the getter, to the shared groupkind code.
 */
#include "pkg/registry/extensions/podsecuritypolicy/storage/storage.h"

#include "pkg/registry/extensions/podsecuritypolicy/strategy.h"

namespace unicorv::pkg::registry::extensions::podsecuritypolicy::storage {

base::Result<std::shared_ptr<groupkind::REST>> NewREST(groupkind::Getter getter) {
  namespace k = ::unicorv::pkg::registry::extensions::podsecuritypolicy;
  auto kind = groupkind::KindOf<k::api::PodSecurityPolicy, k::api::PodSecurityPolicyList>(
      k::api::kGroupName, "podsecuritypolicies", k::Strategy(), k::GetAttrs());
  // The optional settings must be in place before the call below, which receives the finished
  // description.
  kind.short_names = {"psp"};
  kind.return_deleted = true;
  return groupkind::NewREST<k::api::PodSecurityPolicy, k::api::PodSecurityPolicyList>(std::move(getter), kind);
}

}  // namespace unicorv::pkg::registry::extensions::podsecuritypolicy::storage
