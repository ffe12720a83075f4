/*
 * Turns the generic PlainStrategy into the one for initializer configurations by filling a set of
 * flags and callbacks. Create starts the generation at 1, an update raises it when the initializer
 * list differs, and validation goes to the API group's validators. Strategy() builds the result
 * once, and storage takes it together with GetAttrs().
 */
#include "pkg/registry/admissionregistration/initializerconfiguration/strategy.h"

#include "machinery/api/equality/semantic.h"
#include "pkg/apis/admissionregistration/validation/validation.h"

namespace unicorv::pkg::registry::admissionregistration::initializerconfiguration {

namespace corestore = ::unicorv::pkg::registry::core::corestore;
namespace equality = ::unicorv::machinery::api::equality;
namespace validation = ::unicorv::pkg::apis::admissionregistration::validation;

namespace {
groupkind::PlainRules<api::InitializerConfiguration> Rules() {
  groupkind::PlainRules<api::InitializerConfiguration> r;
  r.namespaced = false;
  // An update without a resource version is refused, so a client can't overwrite a change it has
  // not read.
  r.unconditional_update = false;
  r.prepare_create = [](api::InitializerConfiguration& c) { c.ObjectMeta.Generation = 1; };
  // Field by field (no semantic equalities); the list holds no absent
  // form, so an empty list and none compare equal.
  r.prepare_update = [](api::InitializerConfiguration& c, api::InitializerConfiguration& old) {
    // Adds to the stored number, so a generation sent by the client has no say when the list
    // changes: stored 1 gives 2.
    if (c.Initializers != old.Initializers) c.ObjectMeta.Generation = old.ObjectMeta.Generation + 1;
  };
  r.validate = [](api::InitializerConfiguration& c) { return validation::ValidateInitializerConfiguration(c); };
  r.validate_update = [](api::InitializerConfiguration& c, api::InitializerConfiguration& old) {
    // The update rules hold the create rules already.
    return validation::ValidateInitializerConfigurationUpdate(c, old);
  };
  return r;
}
}  // namespace

std::shared_ptr<const groupkind::PlainStrategy<api::InitializerConfiguration>> Strategy() {
  static const auto s = std::make_shared<const groupkind::PlainStrategy<api::InitializerConfiguration>>(Rules());
  return s;
}

server::storage::AttrFunc GetAttrs() {
  // The text is what a caller gets for an object of another kind.
  return server::registry::corestore::MakeAttrFunc(server::registry::corestore::AttrSpec<api::InitializerConfiguration>{
      "Given object is not a InitializerConfiguration.", false});
}

}  // namespace unicorv::pkg::registry::admissionregistration::initializerconfiguration
