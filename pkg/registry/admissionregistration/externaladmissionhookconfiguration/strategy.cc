/*
 * Supplies the rules that the shared PlainStrategy runs for one cluster-scoped kind, and the
 * function that reads an object's attributes for storage. Rules() fills in flags and callbacks,
 * and Strategy() wraps them once in a const object that all callers share. The callbacks tie the
 * generation to the hook list and leave the judging of an object to the API group's validators.
 */
#include "pkg/registry/admissionregistration/externaladmissionhookconfiguration/strategy.h"

#include "machinery/api/equality/semantic.h"
#include "pkg/apis/admissionregistration/validation/validation.h"

namespace unicorv::pkg::registry::admissionregistration::externaladmissionhookconfiguration {

namespace corestore = ::unicorv::pkg::registry::core::corestore;
namespace equality = ::unicorv::machinery::api::equality;
namespace validation = ::unicorv::pkg::apis::admissionregistration::validation;

namespace {
groupkind::PlainRules<api::ExternalAdmissionHookConfiguration> Rules() {
  groupkind::PlainRules<api::ExternalAdmissionHookConfiguration> r;
  r.namespaced = false;
  r.unconditional_update = false;
  r.prepare_create = [](api::ExternalAdmissionHookConfiguration& c) { c.ObjectMeta.Generation = 1; };
  // Field by field (no semantic equalities); the list holds no absent
  // form, so an empty list and none compare equal.
  r.prepare_update = [](api::ExternalAdmissionHookConfiguration& c, api::ExternalAdmissionHookConfiguration& old) {
    // A changed list counts from the stored generation, not the sent one: stored 3 gives 4. A
    // change of labels alone skips this line.
    if (c.ExternalAdmissionHooks != old.ExternalAdmissionHooks) c.ObjectMeta.Generation = old.ObjectMeta.Generation + 1;
  };
  r.validate = [](api::ExternalAdmissionHookConfiguration& c) { return validation::ValidateExternalAdmissionHookConfiguration(c); };
  r.validate_update = [](api::ExternalAdmissionHookConfiguration& c, api::ExternalAdmissionHookConfiguration& old) {
    // The update rules hold the create rules already.
    return validation::ValidateExternalAdmissionHookConfigurationUpdate(c, old);
  };
  return r;
}
}  // namespace

std::shared_ptr<const groupkind::PlainStrategy<api::ExternalAdmissionHookConfiguration>> Strategy() {
  // Built on the first call and kept for the life of the process; C++ makes that first call
  // thread-safe.
  static const auto s = std::make_shared<const groupkind::PlainStrategy<api::ExternalAdmissionHookConfiguration>>(Rules());
  return s;
}

server::storage::AttrFunc GetAttrs() {
  // The text is the error for an object of another kind. The false agrees with namespaced = false
  // in Rules().
  return server::registry::corestore::MakeAttrFunc(
      server::registry::corestore::AttrSpec<api::ExternalAdmissionHookConfiguration>{
          "Given object is not a ExternalAdmissionHookConfiguration.", false});
}

}  // namespace unicorv::pkg::registry::admissionregistration::externaladmissionhookconfiguration
