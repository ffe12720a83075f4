/*
 * Supplies the rules by which network policies are stored. Unlike kinds with a status path, this
 * one uses the plain strategy, so the generation is handled by hooks written here: create sets it
 * and update raises it. Validation on update joins the full check of the new object with the check
 * against the old one.
 */
#include "pkg/registry/extensions/networkpolicy/strategy.h"

#include <utility>

#include "machinery/api/equality/semantic.h"
#include "pkg/apis/extensions/validation/validation.h"

namespace unicorv::pkg::registry::extensions::networkpolicy {

namespace corestore = ::unicorv::pkg::registry::core::corestore;
namespace equality = ::unicorv::machinery::api::equality;
namespace validation = ::unicorv::pkg::apis::extensions::validation;

namespace {
groupkind::PlainRules<api::NetworkPolicy> Rules() {
  groupkind::PlainRules<api::NetworkPolicy> r;
  r.prepare_create = [](api::NetworkPolicy& np) { np.ObjectMeta.Generation = 1; };
  r.prepare_update = [](api::NetworkPolicy& np, api::NetworkPolicy& old) {
    // Specs are compared by meaning, and the new count is taken from the stored object, not from
    // the client. With a stored generation of 4, a changed spec gives 5 even if the client sent
    // 40.
    if (!equality::DeepEqual(np.Spec, old.Spec)) np.ObjectMeta.Generation = old.ObjectMeta.Generation + 1;
  };
  r.validate = [](api::NetworkPolicy& np) { return validation::ValidateNetworkPolicy(np); };
  r.validate_update = [](api::NetworkPolicy& np, api::NetworkPolicy& old) {
    // Judged as sent before the update check writes into it: two arguments
    // of one call have no set order.
    auto errs = validation::ValidateNetworkPolicy(np);
    return groupkind::Both(std::move(errs), validation::ValidateNetworkPolicyUpdate(np, old));
  };
  return r;
}
}  // namespace

std::shared_ptr<const groupkind::PlainStrategy<api::NetworkPolicy>> Strategy() {
  static const auto s = std::make_shared<const groupkind::PlainStrategy<api::NetworkPolicy>>(Rules());
  return s;
}

server::storage::AttrFunc GetAttrs() {
  return server::registry::corestore::MakeAttrFunc(
      server::registry::corestore::AttrSpec<api::NetworkPolicy>{"given object is not a NetworkPolicy.", true});
}

}  // namespace unicorv::pkg::registry::extensions::networkpolicy
