/*
 * Builds the store for network policies by describing the kind, with its group, resource name,
 * strategy, attribute function and table printer, and handing that to the shared recipe; no status
 * strategy is passed, so a single REST comes back.
 */
#include "pkg/registry/networking/networkpolicy/storage/storage.h"

#include "pkg/printers/storage/storage.h"
#include "pkg/registry/networking/networkpolicy/strategy.h"

namespace unicorv::pkg::registry::networking::networkpolicy::storage {

base::Result<std::shared_ptr<groupkind::REST>> NewREST(groupkind::Getter getter) {
  namespace k = ::unicorv::pkg::registry::networking::networkpolicy;
  auto kind = groupkind::KindOf<k::api::NetworkPolicy, k::api::NetworkPolicyList>(k::api::kGroupName, "networkpolicies", k::Strategy(), k::GetAttrs());
  kind.table = ::unicorv::pkg::printers::storage::Default();
  return groupkind::NewREST<k::api::NetworkPolicy, k::api::NetworkPolicyList>(std::move(getter), kind);
}

}  // namespace unicorv::pkg::registry::networking::networkpolicy::storage
