/*
 * Supplies the rules and the attribute reader for pod security policies. Create and update are
 * validated, and no prepare hooks are set, so nothing here writes to the generation or to other
 * fields.
 */
#include "pkg/registry/extensions/podsecuritypolicy/strategy.h"

#include "pkg/apis/extensions/validation/podsecuritypolicy.h"

namespace unicorv::pkg::registry::extensions::podsecuritypolicy {

namespace corestore = ::unicorv::pkg::registry::core::corestore;
namespace validation = ::unicorv::pkg::apis::extensions::validation;

namespace {
groupkind::PlainRules<api::PodSecurityPolicy> Rules() {
  groupkind::PlainRules<api::PodSecurityPolicy> r;
  r.namespaced = false;
  r.validate = [](api::PodSecurityPolicy& p) { return validation::ValidatePodSecurityPolicy(p); };
  r.validate_update = [](api::PodSecurityPolicy& now, api::PodSecurityPolicy& stored) {
    // This validator takes the stored policy first and the new one second, the reverse of the
    // hook's own order. Both have the same type, so the compiler would not notice a swap.
    return validation::ValidatePodSecurityPolicyUpdate(stored, now);
  };
  return r;
}
}  // namespace

std::shared_ptr<const groupkind::PlainStrategy<api::PodSecurityPolicy>> Strategy() {
  static const auto s = std::make_shared<const groupkind::PlainStrategy<api::PodSecurityPolicy>>(Rules());
  return s;
}

server::storage::AttrFunc GetAttrs() {
  return server::registry::corestore::MakeAttrFunc(server::registry::corestore::AttrSpec<api::PodSecurityPolicy>{
      "given object is not a pod security policy.", false});
}

}  // namespace unicorv::pkg::registry::extensions::podsecuritypolicy
