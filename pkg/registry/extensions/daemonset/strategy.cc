/*
 * Supplies the rules for daemon set writes as a set of callbacks handed to the shared main and
 * status strategies. The create callback sets starting values, while the update callback works out
 * both generation counters from the stored object. Validation is passed on to the extensions
 * checks, with a separate one for status writes. Each strategy is built once and shared by its
 * callers.
 */
#include "pkg/registry/extensions/daemonset/strategy.h"

#include <utility>

#include "base/saturating.h"
#include "machinery/api/equality/semantic.h"
#include "pkg/apis/extensions/validation/validation.h"

namespace unicorv::pkg::registry::extensions::daemonset {

namespace corestore = ::unicorv::pkg::registry::core::corestore;
namespace equality = ::unicorv::machinery::api::equality;
namespace rest = ::unicorv::server::registry::rest;
namespace validation = ::unicorv::pkg::apis::extensions::validation;

namespace {
groupkind::Rules<api::DaemonSet> Rules() {
  groupkind::Rules<api::DaemonSet> r;
  r.orphan_dependents = true;
  r.prepare_create = [](const rest::Context&, api::DaemonSet& ds) {
    ds.ObjectMeta.Generation = 1;
    // An absent or negative value becomes 1 and a larger one is kept: 0 and -3 give 1, 7 gives 7.
    if (ds.Spec.TemplateGeneration < 1) ds.Spec.TemplateGeneration = 1;
  };
  r.prepare_update = [](api::DaemonSet& ds, api::DaemonSet& old) {
    // Only the server moves the template generation.
    ds.Spec.TemplateGeneration = old.Spec.TemplateGeneration;
    // The generation rises by one at most, even if the template and other spec fields change
    // together. From template generation 7 and generation 1, a new image gives 8 and 2.
    if (!equality::DeepEqual(ds.Spec.Template, old.Spec.Template)) {
      // A create keeps the template generation it was given: the last
      // there is stays.
      ds.Spec.TemplateGeneration = base::NextOrLast(old.Spec.TemplateGeneration);
      ds.ObjectMeta.Generation = old.ObjectMeta.Generation + 1;
    } else if (!equality::DeepEqual(ds.Spec, old.Spec)) {
      // The template generation was already copied from the old object, so a request that alters
      // only that field compares equal and does not get here.
      ds.ObjectMeta.Generation = old.ObjectMeta.Generation + 1;
    }
  };
  r.validate = [](api::DaemonSet& ds) { return validation::ValidateDaemonSet(ds); };
  r.validate_update = [](api::DaemonSet& ds, api::DaemonSet& old) {
    // Judged as sent before the update check writes into it: two arguments
    // of one call have no set order.
    auto errs = validation::ValidateDaemonSet(ds);
    return groupkind::Both(std::move(errs), validation::ValidateDaemonSetUpdate(ds, old));
  };
  r.validate_status = [](api::DaemonSet& ds, api::DaemonSet& old) {
    return validation::ValidateDaemonSetStatusUpdate(ds, old);
  };
  return r;
}
}  // namespace

std::shared_ptr<const groupkind::MainStrategy<api::DaemonSet>> Strategy() {
  // A local static is initialised once, even when the first calls run concurrently.
  static const auto s = std::make_shared<const groupkind::MainStrategy<api::DaemonSet>>(Rules());
  return s;
}

std::shared_ptr<const groupkind::StatusStrategy<api::DaemonSet>> StatusStrategy() {
  static const auto s = std::make_shared<const groupkind::StatusStrategy<api::DaemonSet>>(Rules());
  return s;
}

server::storage::AttrFunc GetAttrs() {
  return server::registry::corestore::MakeAttrFunc(
      server::registry::corestore::AttrSpec<api::DaemonSet>{"given object is not a ds.", true});
}

}  // namespace unicorv::pkg::registry::extensions::daemonset
